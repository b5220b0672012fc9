// The lines of the port list, from what the platform found and the settings' [PORTS].
#include "app/port_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_profile_store.hpp"

namespace nivra {
namespace {

using platform::PortHolder;
using platform::SerialPortInfo;

SerialPortInfo Port(const std::string& device) {
  SerialPortInfo port;
  port.device = device;
  port.holders_known = true;
  return port;
}

struct LinesCase {
  const char* name;
  bool by_com_name;  // Windows: ports open by their COM name
  std::vector<SerialPortInfo> ports;
  std::vector<PortMapping> mappings;
  std::vector<std::string> lines;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.name; }

SerialPortInfo WindowsAdapter() {
  SerialPortInfo port;
  port.device = "COM3";
  port.description = "USB Serial Port (COM3)";
  port.driver = "FTDIBUS";
  port.usb_vendor_id = "0403";
  port.usb_product_id = "6001";
  port.manufacturer = "FTDI";
  port.serial_number = "A50285BI";
  return port;
}

// Where who has a port open cannot be told.
SerialPortInfo Unknown(std::string device) {
  SerialPortInfo port = Port(std::move(device));
  port.holders_known = false;
  return port;
}

SerialPortInfo Held(std::string device, std::vector<PortHolder> holders) {
  SerialPortInfo port = Port(std::move(device));
  port.holders = std::move(holders);
  return port;
}

SerialPortInfo Unlisted(std::string device, bool exists) {
  SerialPortInfo port = Port(std::move(device));
  port.listed = false;
  port.exists = exists;
  port.holders_known = exists;
  return port;
}

const LinesCase kLinesCases[] = {
    {"NothingAtAll", false, {}, {}, {"no serial ports found"}},
    {"OnlyANetworkPort",
     false,
     {},
     {{2, "rfc2217://[::1]:2217"}},
     {"rfc2217://[::1]:2217 com=COM2 network"}},
    {"NumbersInNamesCountAsNumbers",
     false,
     {Port("/dev/ttyUSB10"), Port("/dev/ttyS10"), Port("/dev/ttyUSB2"), Port("/dev/ttyS2")},
     {},
     {"/dev/ttyS2 com=COM3 open=no", "/dev/ttyS10 com=COM11 open=no", "/dev/ttyUSB2 com=- open=no",
      "/dev/ttyUSB10 com=- open=no"}},
    {"DefaultAndMappedNumbersOfOnePort",
     false,
     {Port("/dev/ttyS0")},
     {{7, "/dev/ttyS0"}, {200, "/dev/ttyS0"}},
     {"/dev/ttyS0 com=COM1,COM7,COM200 open=no"}},
    {"TheHighestDefaultNumberIsCom255",
     false,
     {Port("/dev/ttyS254"), Port("/dev/ttyS255")},
     {},
     {"/dev/ttyS254 com=COM255 open=no", "/dev/ttyS255 com=- open=no"}},
    {"HoldersMissingOnesAndControlCharacters",
     false,
     {Held("/dev/ttyS0", {{12, "cu"}, {40, "tab\there"}}), Unlisted("/dev/ttyX", false),
      Unlisted("/dev/pts/3", true)},
     {{9, "/dev/pts/3"}, {8, "/dev/ttyX"}},
     {"/dev/pts/3 com=COM9 mapped-only open=no",
      "/dev/ttyS0 com=COM1 open=\"cu(12),tab\\x09here(40)\"", "/dev/ttyX com=COM8 missing"}},
    // Outside text never reaches the terminal raw, and no name forges a holder.
    {"OutsideTextEscapedAndHoldersUnforgeable",
     false,
     {Held("/dev/ttyS0", {{7, "evil(1),x"}, {8, "\xE2\x80\xAEtxt.exe"}}),
      [] {
        SerialPortInfo port = Port(
            "/dev/tty\xC2\x9B"
            "1");
        port.manufacturer = "M\xC3\xBCller";
        port.product = "bad\xFF\x1B]0;T\x07";
        return port;
      }()},
     {},
     {"/dev/ttyS0 com=COM1 open=\"evil\\x281\\x29\\x2Cx(7),\\u202Etxt.exe(8)\"",
      "\"/dev/tty\\u009B1\" com=- manufacturer=M\xC3\xBCller "
      "product=\"bad\\xFF\\x1B]0;T\\x07\" open=no"}},
    {"WindowsPortsByComNumberWithUnknownHolders",
     true,
     {Port("COM10"), WindowsAdapter(), Unknown("COM1")},
     {{1, "/dev/ttyUSB0"}, {10, "socket://127.0.0.1:7000"}},
     {"COM1 com=COM1 open=unknown",
      "COM3 com=COM3 description=\"USB Serial Port (COM3)\" driver=FTDIBUS usb=0403:6001 "
      "manufacturer=FTDI serial=A50285BI open=unknown",
      "COM10 com=- open=no", "socket://127.0.0.1:7000 com=COM10 network"}},
};

class PortLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(PortLines, OneLinePerPort) {
  const LinesCase& c = GetParam();
  EXPECT_EQ(PortListLines(c.ports, c.mappings, c.by_com_name), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Lists, PortLines, ::testing::ValuesIn(kLinesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortMappings, ReadsTheComKeysThatAPortNumberCanReach) {
  testing::MemoryProfileStore store;
  const std::string file = "/opt/nivra/nivra.Ini";
  store.values[{file, "PORTS", "COM1"}] = "/dev/ttyUSB0";
  store.values[{file, "PORTS", "COM255"}] = "socket://127.0.0.1:1";
  store.values[{file, "PORTS", "COM256"}] = "/dev/ttyUSB1";  // beyond what a run reaches
  store.values[{file, "PORTS", "COM0"}] = "/dev/ttyUSB2";
  store.values[{file, "SYSTEM", "COM2"}] = "/dev/ttyUSB3";
  const std::vector<PortMapping> mappings = ReadPortMappings(store.Load(file));
  ASSERT_EQ(mappings.size(), 2u);
  EXPECT_EQ(mappings[0].number, 1u);
  EXPECT_EQ(mappings[0].target, "/dev/ttyUSB0");
  EXPECT_EQ(mappings[1].number, 255u);
  EXPECT_EQ(MappedDevices(mappings, false), std::vector<std::string>{"/dev/ttyUSB0"});
  EXPECT_TRUE(MappedDevices(mappings, true).empty());
}

TEST(PortMappings, KeysNoNumberReachesAreListedWithWhy) {
  testing::MemoryProfileStore store;
  const std::string file = "/opt/nivra/nivra.Ini";
  store.values[{file, "PORTS", "COM44"}] = "/dev/ttyUSB0";
  store.values[{file, "PORTS", "COM300"}] = "/dev/ttyUSB1";
  store.values[{file, "PORTS", "COM256"}] = "socket://127.0.0.1:1";
  const std::vector<PortMapping> unused = ReadUnusedPortMappings(store.Load(file));
  ASSERT_EQ(unused.size(), 2u);
  EXPECT_EQ(unused[0].number, 256u);
  EXPECT_EQ(unused[1].number, 300u);
  const std::vector<PortMapping> mappings = ReadPortMappings(store.Load(file));
  for (const bool by_com_name : {false, true}) {
    const std::vector<std::string> lines =
        PortListLines({Port("/dev/ttyUSB0")}, mappings, by_com_name, unused);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1],
              "socket://127.0.0.1:1 unused=COM256 why=\"port numbers go up to 255: a "
              "run refuses COM256\"");
    EXPECT_EQ(lines[2],
              "/dev/ttyUSB1 unused=COM300 why=\"port numbers go up to 255: a run "
              "refuses COM300\"");
  }
  // Never COM44 (300 modulo 256) in disguise.
  EXPECT_EQ(PortListLines({Port("/dev/ttyUSB0")}, mappings, false, unused)[0],
            "/dev/ttyUSB0 com=COM44 open=no");
}

}  // namespace
}  // namespace nivra
