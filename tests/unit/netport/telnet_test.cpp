#include "netport/telnet.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace nivra::netport::telnet {
namespace {

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// ---- line data ------------------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  std::string data;
  bool binary;
  std::string wire;
};

std::ostream& operator<<(std::ostream& out, const EncodeCase& c) { return out << c.name; }

class DataEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(DataEncoding, DoublesIacAndDecodesBack) {
  const EncodeCase& c = GetParam();
  EXPECT_EQ(EncodeData(c.data, c.binary), c.wire);
  Decoder decoder;
  std::string data;
  std::vector<Message> messages;
  decoder.Feed(c.wire, c.binary, data, messages);
  EXPECT_EQ(data, c.data);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(DataBytesIn(c.data, c.binary, c.wire.size()), c.data.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataEncoding,
    ::testing::Values(EncodeCase{"Plain", "BL\r", true, "BL\r"}, EncodeCase{"Empty", "", true, ""},
                      EncodeCase{"Iac", Bytes({'a', 255, 'b'}), true, Bytes({'a', 255, 255, 'b'})},
                      EncodeCase{"TwoIacs", Bytes({255, 255}), true, Bytes({255, 255, 255, 255})},
                      EncodeCase{"ZeroBytes", Bytes({0, 'x', 0}), true, Bytes({0, 'x', 0})},
                      EncodeCase{"CrInBinary", "a\rb", true, "a\rb"},
                      EncodeCase{"CrWithoutBinary", "BL\r", false, Bytes({'B', 'L', '\r', 0})},
                      EncodeCase{"CrLfWithoutBinary", "x\r\n", false, Bytes({'x', '\r', 0, '\n'})},
                      EncodeCase{"AllBytes",
                                 [] {
                                   std::string all;
                                   for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
                                   return all;
                                 }(),
                                 true,
                                 [] {
                                   std::string all;
                                   for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
                                   return all + static_cast<char>(255);
                                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataEncoding, CountsTheDataBytesOfAPartlySentBlock) {
  const std::string data = Bytes({'a', 255, 'b'});  // on the wire: a IAC IAC b
  EXPECT_EQ(DataBytesIn(data, true, 0), 0u);
  EXPECT_EQ(DataBytesIn(data, true, 1), 1u);
  EXPECT_EQ(DataBytesIn(data, true, 2), 1u) << "half a doubled IAC is no byte sent";
  EXPECT_EQ(DataBytesIn(data, true, 3), 2u);
  EXPECT_EQ(DataBytesIn(data, true, 4), 3u);
}

// ---- what comes from the server ----------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::vector<std::string> pieces;  // fed one after the other
  bool binary;
  std::string data;
  std::vector<Message> messages;
  bool failed = false;  // the stream is broken: nothing after it is taken
};

std::ostream& operator<<(std::ostream& out, const DecodeCase& c) { return out << c.name; }

class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, SplitsDataFromMessagesWhereverThePiecesEnd) {
  const DecodeCase& c = GetParam();
  Decoder decoder;
  std::string data;
  std::vector<Message> messages;
  for (const std::string& piece : c.pieces) decoder.Feed(piece, c.binary, data, messages);
  EXPECT_EQ(data, c.data);
  EXPECT_EQ(messages, c.messages);
  EXPECT_EQ(decoder.Failed(), c.failed);

  // The same bytes one at a time give the same result.
  Decoder bytewise;
  std::string data2;
  std::vector<Message> messages2;
  for (const std::string& piece : c.pieces) {
    for (char b : piece) bytewise.Feed(std::string(1, b), c.binary, data2, messages2);
  }
  EXPECT_EQ(data2, c.data);
  EXPECT_EQ(messages2, c.messages);
  EXPECT_EQ(bytewise.Failed(), c.failed);
}

// Data "a", then a block of `size` payload bytes after the option, without its end.
std::string OpenBlock(std::size_t size) {
  std::string bytes = Bytes({'a', 255, 250, 44});
  bytes.append(size, 'p');
  return bytes;
}

using Kind = Message::Kind;

INSTANTIATE_TEST_SUITE_P(
    Cases, Decoding,
    ::testing::Values(
        DecodeCase{"Negotiation",
                   {Bytes({255, 251, 3, 'O', 'K', 255, 253, 44})},
                   true,
                   "OK",
                   {{Kind::kCommand, kWill, 3, ""}, {Kind::kCommand, kDo, 44, ""}}},
        DecodeCase{"DoubledIacInData",
                   {Bytes({'B', 255}), Bytes({255, '1'})},
                   true,
                   Bytes({'B', 255, '1'}),
                   {}},
        DecodeCase{"BaudRateReplyInPieces",
                   {Bytes({255, 250, 44, 101, 0}), Bytes({0, 37, 128, 255}), Bytes({240, 'x'})},
                   true,
                   "x",
                   {{Kind::kSubnegotiation, kSb, 44, Bytes({101, 0, 0, 37, 128})}}},
        DecodeCase{"IacInsideABlock",
                   {Bytes({255, 250, 44, 101, 0, 0, 255, 255, 255, 255, 255, 240})},
                   true,
                   "",
                   {{Kind::kSubnegotiation, kSb, 44, Bytes({101, 0, 0, 255, 255})}}},
        DecodeCase{"OtherCommandsAreMessagesNotData",
                   {Bytes({'a', 255, 241, 'b', 255, 249})},
                   true,
                   "ab",
                   {{Kind::kCommand, 241, 0, ""}, {Kind::kCommand, 249, 0, ""}}},
        DecodeCase{"CrNulWithoutBinary",
                   {Bytes({'A', '\r'}), Bytes({0, 'B', '\r', '\n', 0})},
                   false,
                   Bytes({'A', '\r', 'B', '\r', '\n', 0}),
                   {}},
        DecodeCase{"CrNulInBinaryIsData", {Bytes({'\r', 0})}, true, Bytes({'\r', 0}), {}},
        DecodeCase{
            "BlockCutShortByACommand",
            {Bytes({255, 250, 44, 107, 255, 251, 1, 'z'})},
            true,
            "z",
            {{Kind::kSubnegotiation, kSb, 44, Bytes({107})}, {Kind::kCommand, kWill, 1, ""}}},
        DecodeCase{"LongestBlockIsTaken",
                   {OpenBlock(4096), Bytes({255, 240, 'b'})},
                   true,
                   "ab",
                   {{Kind::kSubnegotiation, kSb, 44, std::string(4096, 'p')}}},
        DecodeCase{"BlockWithoutEndBreaksTheStreamAfterTheDataBeforeIt",
                   {OpenBlock(4097), Bytes({255, 240, 'b', 255, 251, 1})},
                   true,
                   "a",
                   {},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- option negotiation -----------------------------------------------------------------------

struct NegotiationStep {
  std::uint8_t verb;
  std::uint8_t option;
  std::string answer;
};

struct NegotiationCase {
  const char* name;
  std::vector<NegotiationStep> steps;  // after asking for WILL/DO BINARY and WILL COM-PORT
  Negotiation::State local_binary, remote_binary, local_com_port;
};

class Negotiating : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiating, AnswersWithoutLoops) {
  const NegotiationCase& c = GetParam();
  Negotiation n;
  EXPECT_EQ(n.Request(kOptionBinary, true, true), Bytes({255, 251, 0, 255, 253, 0}));
  EXPECT_EQ(n.Request(kOptionComPort, true, false), Bytes({255, 251, 44}));
  EXPECT_FALSE(n.Settled(kOptionComPort));
  for (const NegotiationStep& step : c.steps) {
    EXPECT_EQ(n.Receive(step.verb, step.option), step.answer)
        << int(step.verb) << " " << int(step.option);
  }
  EXPECT_EQ(n.Local(kOptionBinary), c.local_binary);
  EXPECT_EQ(n.Remote(kOptionBinary), c.remote_binary);
  EXPECT_EQ(n.Local(kOptionComPort), c.local_com_port);
}

using S = Negotiation::State;

INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiating,
    ::testing::Values(
        NegotiationCase{
            "AllAgreed", {{kDo, 0, ""}, {kWill, 0, ""}, {kDo, 44, ""}}, S::kYes, S::kYes, S::kYes},
        NegotiationCase{"AgreedTwiceAnsweredOnce",
                        {{kDo, 44, ""}, {kDo, 44, ""}, {kWill, 0, ""}, {kWill, 0, ""}},
                        S::kWantYes,
                        S::kYes,
                        S::kYes},
        NegotiationCase{"ComPortRefused", {{kDont, 44, ""}}, S::kWantYes, S::kWantYes, S::kNo},
        NegotiationCase{"OptionsNotAskedForAreRefused",
                        {{kWill, 1, Bytes({255, 254, 1})},
                         {kDo, 3, Bytes({255, 252, 3})},
                         {kWill, 3, Bytes({255, 254, 3})},
                         {kDont, 1, ""},
                         {kWont, 3, ""}},
                        S::kWantYes,
                        S::kWantYes,
                        S::kWantYes},
        NegotiationCase{"EnabledThenTurnedOff",
                        {{kWill, 0, ""}, {kWont, 0, Bytes({255, 254, 0})}, {kWont, 0, ""}},
                        S::kWantYes,
                        S::kNo,
                        S::kWantYes},
        NegotiationCase{"RefusedThenOffered",
                        {{kDont, 44, ""}, {kDo, 44, Bytes({255, 251, 44})}},
                        S::kWantYes,
                        S::kWantYes,
                        S::kYes}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- COM port control blocks ------------------------------------------------------------------

TEST(ComPortBlocks, RequestsDoubleIacInTheValue) {
  EXPECT_EQ(ComPortRequest(kSetBaudRate, BigEndian32(9600)),
            Bytes({255, 250, 44, 1, 0, 0, 37, 128, 255, 240}));
  EXPECT_EQ(ComPortRequest(kSetBaudRate, BigEndian32(0xFFFF)),
            Bytes({255, 250, 44, 1, 0, 0, 255, 255, 255, 255, 255, 240}));
  EXPECT_EQ(ComPortRequest(kPurgeData, kPurgeBoth), Bytes({255, 250, 44, 12, 3, 255, 240}));
}

TEST(ComPortBlocks, RepliesGiveTheClientCommandAndValue) {
  const auto baud = ParseComPortReply(Bytes({101, 0, 1, 194, 0}));
  ASSERT_TRUE(baud.has_value());
  EXPECT_EQ(baud->command, kSetBaudRate);
  EXPECT_EQ(ReadBigEndian32(baud->value), 115200u);
  const auto modem = ParseComPortReply(Bytes({107, 0xB0}));
  ASSERT_TRUE(modem.has_value());
  EXPECT_EQ(modem->command, kNotifyModemState);
  EXPECT_EQ(modem->value, Bytes({0xB0}));

  EXPECT_FALSE(ParseComPortReply("").has_value());
  EXPECT_FALSE(ParseComPortReply(Bytes({1, 0, 0, 37, 128})).has_value()) << "a client block";
  EXPECT_FALSE(ParseComPortReply(Bytes({113})).has_value()) << "beyond PURGE-DATA";
  EXPECT_FALSE(ReadBigEndian32(Bytes({0, 37, 128})).has_value());
}

}  // namespace
}  // namespace nivra::netport::telnet
