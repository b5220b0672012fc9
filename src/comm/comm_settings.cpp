/*
 * Defines the rate table, ascending, with the user-defined entry last.
 */
#include "comm/comm_settings.hpp"

namespace nivra {

// An entry left out would still compile, as rate 0 with null text.
const TBaudEntry BaudTable[14] = {
    {110, "   110bps"},    {300, "   300bps"},   {600, "   600bps"},   {1200, "  1200bps"},
    {2400, "  2400bps"},   {4800, "  4800bps"},  {9600, "  9600bps"},  {14400, " 14400bps"},
    {19200, " 19200bps"},  {38400, " 38400bps"}, {57600, " 57600bps"}, {115200, "115200bps"},
    {256000, "256000bps"}, {-1, "ﾕｰｻﾞｰ定義"},
};

}  // namespace nivra
