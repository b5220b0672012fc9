// Ports behind serial device servers, end to end: nivra against the device simulator behind
// ser2net, in raw TCP and in RFC 2217 mode, on 127.0.0.1. The outputs, files and statuses are
// those of the same runs on a local port. A rate refused by the server is tried against a second
// RFC 2217 server (pyserial's server side).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/rig.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace nivra {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ProcessResult;
using testing::Rig;
using testing::Settings;

namespace fs = std::filesystem;

const std::string kConnect = "KD-7300 Connect\r\n";
const std::string kBlOutput = "file output <blist.txt>\r\n";
const std::string kSlOutput = "file output <slist.txt>\r\n";

enum class Mode { kRaw, kRfc2217 };

std::string Ser2net() {
  for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The list file the device's bytes make: from the line that holds the marker to the end.
std::string ListFrom(const std::string& sent, const std::string& marker) {
  const auto at = sent.find(marker);
  if (at == std::string::npos) return "";
  const auto line_end = sent.rfind("\r\n", at);
  return sent.substr(line_end == std::string::npos ? 0 : line_end + 2);
}

// The simulator behind ser2net: ser2net opens the simulator's pseudo-terminal for each client
// and passes the bytes on to TCP, raw or with RFC 2217. A pseudo-terminal has no modem lines,
// which ser2net's RFC 2217 side asks for before it answers anything: it runs with the tests'
// modem-line library preloaded, as it would find them on a real port.
class NetworkRig {
 public:
  explicit NetworkRig(Mode mode) : mode_(mode), port_(FreePort()) {}
  ~NetworkRig() { StopServer(); }

  Rig& rig() { return rig_; }
  std::string Url() const {
    return std::string(mode_ == Mode::kRaw ? "socket" : "rfc2217") +
           "://127.0.0.1:" + std::to_string(port_);
  }

  void Start(std::vector<std::string> device) {
    rig_.StartSimulator(std::move(device));
    StartServer();
    rig_.WriteSettings(Settings{.loop = 2, .wait = 1, .errlog = true, .device = Url()});
  }

  void StartServer() {
    const std::string ser2net = Ser2net();
    ASSERT_FALSE(ser2net.empty()) << "ser2net is not installed (tools/setup.sh --tests)";
    // A second connection answers by echo: once it accepts, ser2net listens on every port of
    // the file, and asking it does not open the device.
    const int probe = FreePort();
    const std::string config = rig_.dir().File("ser2net.yaml");
    testing::WriteBytes(
        config, std::string("%YAML 1.1\n---\n") + "connection: &device\n" +
                    "  accepter: " + (mode_ == Mode::kRaw ? "tcp" : "telnet(rfc2217),tcp") +
                    ",127.0.0.1," + std::to_string(port_) + "\n  connector: serialdev," +
                    rig_.Link() + ",9600n81,local\n  options:\n    kickolduser: false\n" +
                    "connection: &probe\n  accepter: tcp,127.0.0.1," + std::to_string(probe) +
                    "\n  connector: echo\n");
    server_ = std::make_unique<Child>(
        "/usr/bin/env",
        std::vector<std::string>{"LD_PRELOAD=" NIVRA_MODEM_LINES_PRELOAD, ser2net, "-n", "-d", "-c",
                                 config, "-P", rig_.dir().File("ser2net.pid")},
        rig_.dir().Path());
    // Ready when the probe connects; the wait for its output is only the pause between tries.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!Accepts(probe)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ser2net did not start\n"
                                                            << server_->Err();
      server_->WaitForOutput("\x01 never printed", 20ms);
    }
  }

  void StopServer() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    server_->Wait(20s);
    server_.reset();
  }
  Child& server() { return *server_; }

 private:
  Mode mode_;
  int port_;
  Rig rig_;
  std::unique_ptr<Child> server_;
};

class NetworkDialogue : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { ::setenv("LC_ALL", "C", 1); }
  NetworkRig net_{GetParam()};
};

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::kRaw ? "Raw" : "Rfc2217";
}

// ---- lists ------------------------------------------------------------------------------------

std::string LargeList(std::size_t size);

struct ListCase {
  const char* name;
  std::vector<std::string> device;
  std::string command = "BL";
  std::string list_file;  // for --bl-file when not empty
};

TEST_P(NetworkDialogue, ListsArriveByteForByte) {
  const std::vector<ListCase> cases = {
      {"Bl", {}},
      {"Sl", {"--lines", "12"}, "SL"},
      {"ZeroBytes", {"--zero-bytes", "--lines", "40"}},
      {"Bytes255AndZero",
       {},
       "BL",
       std::string("h\r\nClear\r\n\xff\x80\xff\xff\0\xe9\r\n\xff\r\nEnd\r\n", 26)},
      {"PacedAt9600Bps", {"--bps", "9600", "--lines", "60", "--chunk", "7"}},
      // As fast as the pseudo-terminal behind the server moves them: many receives, large ones.
      {"OneMebibyte", {}, "BL", LargeList(1 << 20)},
      {"EightMegabytes", {}, "BL", LargeList(8000000)},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkRig net(GetParam());
    std::vector<std::string> device = c.device;
    if (!c.list_file.empty()) {
      testing::WriteBytes(net.rig().dir().File("list"), c.list_file);
      device.insert(device.end(), {"--bl-file", net.rig().dir().File("list")});
    }
    net.Start(device);
    const ProcessResult run = net.rig().Run({"1", "0000", c.command});
    const bool bl = c.command == "BL";
    EXPECT_EQ(run.out, kConnect + (bl ? kBlOutput : kSlOutput));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(net.rig().Received(), "0000" + c.command + "\r");
    const std::string sent = net.rig().Sent();
    EXPECT_EQ(net.rig().File(bl ? "blist.txt" : "slist.txt"),
              ListFrom(sent, bl ? "Clear" : "R01="));
    EXPECT_FALSE(net.rig().Exists("error.log"));
  }
}

TEST_P(NetworkDialogue, CommandErrorIsReportedAndLogged) {
  net_.Start({});
  const ProcessResult run = net_.rig().Run({"1", "0000", "xx"});
  EXPECT_EQ(run.out, kConnect + "CMD ERROR\r\n");
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(net_.rig().Received(), "0000XX\r");
  const std::string log = net_.rig().File("error.log");
  EXPECT_NE(log.find(" command error [XX]\r\n"), std::string::npos) << log;
  EXPECT_FALSE(net_.rig().Exists("blist.txt"));
}

TEST_P(NetworkDialogue, ScriptSendsEveryLineAndALoneCr) {
  testing::WriteBytes(net_.rig().dir().File("job.txt"),
                      std::string("ST\r\nSL\r\n\r\n\xff\x01\r\n", 14));
  net_.rig().StartSimulator({"--accept", "ST"});
  net_.StartServer();
  net_.rig().WriteSettings(Settings{.errlog = true, .device = net_.Url()});
  const ProcessResult run = net_.rig().Run({"1", "0000", "*job.txt"});
  EXPECT_EQ(run.out, kConnect);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(net_.rig().Received(), std::string("0000ST\rSL\r\r\xff\x01\r\r"));
  EXPECT_FALSE(net_.rig().Exists("error.log"));
}

// ---- the line or the connection ends during the list -------------------------------------------

void ExpectIncomplete(Rig& rig, const ProcessResult& run) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, kConnect);
  // The incomplete list, the watcher's report of the lost connection and the line gone.
  const auto lines = std::count(run.err.begin(), run.err.end(), '\n');
  EXPECT_GE(lines, 1) << run.err;
  EXPECT_LE(lines, 3) << run.err;
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(rig.File("blist.txt"), "the earlier list\r\n");
}

TEST_P(NetworkDialogue, DeviceHangsUpInTheMiddleOfTheList) {
  testing::WriteBytes(net_.rig().dir().File("blist.txt"), "the earlier list\r\n");
  net_.Start({"--hangup-after", "120", "--lines", "50"});
  const ProcessResult run = net_.rig().Run({"1", "0000", "BL"});
  ExpectIncomplete(net_.rig(), run);
}

TEST_P(NetworkDialogue, ConnectionDroppedInTheMiddleOfTheList) {
  testing::WriteBytes(net_.rig().dir().File("blist.txt"), "the earlier list\r\n");
  // Slow enough that the list is still on its way when the server goes; the replies are echoed,
  // so the test sees the list begin.
  net_.Start({"--bps", "2400", "--lines", "200"});
  net_.rig().WriteSettings(Settings{.errlog = true, .print = true, .device = net_.Url()});
  auto run = net_.rig().Start({"1", "0000", "BL"});
  ASSERT_TRUE(run->WaitForOutput("B00002=", 30s)) << run->Out() << run->Err();
  net_.server().Signal(SIGKILL);
  const auto status = run->Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 5);
  const std::string out = run->Out();
  EXPECT_EQ(out.rfind(kConnect, 0), 0u) << out;
  EXPECT_EQ(out.find("file output"), std::string::npos) << out;
  EXPECT_EQ(out.find("End"), std::string::npos) << "the list was cut short: " << out;
  const std::string err = run->Err();
  EXPECT_NE(err.find("SystemError = 10054"), std::string::npos)
      << "the lost connection is reported: " << err;
  EXPECT_EQ(err.find("SystemError = 10054"), err.rfind("SystemError = 10054"))
      << "the lost connection is reported once: " << err;
  EXPECT_EQ(net_.rig().File("blist.txt"), "the earlier list\r\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, NetworkDialogue, ::testing::Values(Mode::kRaw, Mode::kRfc2217),
                         ModeName);

// ---- large lists in one burst ---------------------------------------------------------------------

// A list of at least `size` bytes: a header, the marker, data lines and the end line.
std::string LargeList(std::size_t size) {
  std::string list = "KD-7300 block list, header 1\r\nClear\r\n";
  char line[32];
  for (int i = 1; list.size() < size; ++i) {
    std::snprintf(line, sizeof line, "B%07d=%05d,%05d\r\n", i, i % 99991, (i * 7) % 99991);
    list += line;
  }
  return list + "End\r\n";
}

// The port a peer printed as "listening PORT".
std::string ListeningPort(Child& peer) {
  if (!peer.WaitForOutput("\n", 20s)) return "";
  const std::string out = peer.Out();
  return out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);
}

struct BurstCase {
  const char* name;
  Mode mode;
  std::size_t size;
};

// A device with its own network interface writes the whole list at once (socket://); the same
// lists through an RFC 2217 server in front of the simulator. 1 MB and 8 MB, as large as a list
// may be.
TEST(NetworkLargeList, ArrivesWholeInOneBurst) {
  ::setenv("LC_ALL", "C", 1);
  const std::vector<BurstCase> cases = {{"Raw1MB", Mode::kRaw, 1000000},
                                        {"Raw8MB", Mode::kRaw, 8000000},
                                        {"Rfc2217_1MB", Mode::kRfc2217, 1000000},
                                        {"Rfc2217_8MB", Mode::kRfc2217, 8000000}};
  for (const BurstCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string list = LargeList(c.size);
    testing::WriteBytes(rig.dir().File("list"), list);
    std::unique_ptr<Child> peer;
    if (c.mode == Mode::kRaw) {
      peer = std::make_unique<Child>(
          "/usr/bin/python3", std::vector<std::string>{NIVRA_BURST_DEVICE, rig.dir().File("list")},
          rig.dir().Path());
    } else {
      rig.StartSimulator({"--bl-file", rig.dir().File("list")});
      peer = std::make_unique<Child>(
          "/usr/bin/env",
          std::vector<std::string>{"LD_PRELOAD=" NIVRA_MODEM_LINES_PRELOAD, "/usr/bin/python3",
                                   NIVRA_RFC2217_SERVER, rig.Link(), "0"},
          rig.dir().Path());
    }
    const std::string port = ListeningPort(*peer);
    ASSERT_FALSE(port.empty()) << peer->Err();
    rig.WriteSettings(Settings{.errlog = true,
                               .device = std::string(c.mode == Mode::kRaw ? "socket" : "rfc2217") +
                                         "://127.0.0.1:" + port});
    const ProcessResult run = rig.Run({"1", "0000", "BL"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, kConnect + kBlOutput);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    const std::string got = rig.File("blist.txt");
    EXPECT_EQ(got.size(), list.size() - list.find("Clear"));
    EXPECT_TRUE(got == ListFrom(list, "Clear")) << "the list file differs from the list sent";
    peer->Signal(SIGTERM);
    peer->Wait(20s);
  }
}

// ---- ports that do not open ---------------------------------------------------------------------

// ser2net's own echo stands for a device that echoes what it gets and never says "Connect": the
// reason quotes the echo, and the password shows in it masked, never as it is.
TEST(NetworkEcho, ThePasswordEchoedByTheServerNeverShows) {
  const std::string ser2net = Ser2net();
  ASSERT_FALSE(ser2net.empty()) << "ser2net is not installed (tools/setup.sh --tests)";
  Rig rig;
  const int port = FreePort();
  const std::string config = rig.dir().File("ser2net.yaml");
  testing::WriteBytes(config, "%YAML 1.1\n---\nconnection: &echo\n  accepter: tcp,127.0.0.1," +
                                  std::to_string(port) + "\n  connector: echo\n");
  Child server(ser2net, {"-n", "-d", "-c", config, "-P", rig.dir().File("ser2net.pid")},
               rig.dir().Path());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!Accepts(port)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ser2net did not start\n"
                                                          << server.Err();
    server.WaitForOutput("\x01 never printed", 20ms);
  }
  rig.WriteSettings(Settings{.loop = 2,
                             .wait = 1,
                             .errlog = true,
                             .device = "socket://127.0.0.1:" + std::to_string(port)});
  const ProcessResult run = rig.Run({"1", "Pw-0815", "BL"});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(run.out, "Connect Error\r\n");
  EXPECT_NE(run.err.find("the last answer: \"*******"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Pw-"), std::string::npos) << run.err;
  EXPECT_EQ(rig.File("error.log").find("Pw-"), std::string::npos);
  server.Signal(SIGTERM);
  server.Wait(20s);
}

TEST(NetworkOpen, ServerDownOptionRefusedOrRateRefusedIsComOpenErrorWithTheReason) {
  ::setenv("LC_ALL", "C", 1);
  // Each run ends with the watchdog, as every run whose port did not open: they run together,
  // with the shortest watchdog.
  const std::string kShortWatchdog = "watchdog=10\r\n";
  struct Case {
    const char* name;
    std::string err;
  };
  std::vector<Case> cases;
  std::vector<std::unique_ptr<NetworkRig>> rigs;
  std::vector<std::unique_ptr<Child>> servers;
  std::vector<std::unique_ptr<Child>> runs;

  {  // nothing listens on the port
    rigs.push_back(std::make_unique<NetworkRig>(Mode::kRaw));
    NetworkRig& net = *rigs.back();
    net.rig().WriteSettings(
        Settings{.errlog = true, .device = net.Url(), .system_extra = kShortWatchdog});
    cases.push_back({"ServerDown", "COM1 (" + net.Url() +
                                       ") could not be opened: connection refused - nothing "
                                       "listens on that port\r\n"});
  }
  {  // an RFC 2217 port on a server that only passes bytes through
    rigs.push_back(std::make_unique<NetworkRig>(Mode::kRaw));
    NetworkRig& net = *rigs.back();
    net.Start({"--sessions", "0"});
    const std::string url = "rfc2217" + net.Url().substr(net.Url().find("://"));
    net.rig().WriteSettings(
        Settings{.errlog = true, .device = url, .system_extra = kShortWatchdog});
    cases.push_back(
        {"RawServerForRfc2217Port",
         "COM1 (" + url + ") could not be opened: the server did not answer in time\r\n"});
  }
  {  // the server's port cannot take the rate
    rigs.push_back(std::make_unique<NetworkRig>(Mode::kRfc2217));
    NetworkRig& net = *rigs.back();
    net.rig().StartSimulator({"--sessions", "0"});
    auto server = std::make_unique<Child>(
        "/usr/bin/env",
        std::vector<std::string>{"LD_PRELOAD=" NIVRA_MODEM_LINES_PRELOAD, "/usr/bin/python3",
                                 NIVRA_RFC2217_SERVER, net.rig().Link(), "0", "9600"},
        net.rig().dir().Path());
    ASSERT_TRUE(server->WaitForOutput("\n", 20s)) << server->Err();
    const std::string out = server->Out();
    const std::string port = out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);
    net.rig().WriteSettings(Settings{
        .errlog = true, .device = "rfc2217://127.0.0.1:" + port, .system_extra = kShortWatchdog});
    servers.push_back(std::move(server));
    cases.push_back(
        {"RateRefused",
         "COM1 (rfc2217://127.0.0.1:" + port + "): "
         "\xE3\x82\xAA\xE3\x83\xBC\xE3\x83\x97\xE3\x83\xB3\xE3\x82\xA8\xE3\x83\xA9\xE3"
         "\x83\xBC ErrorCode = -4 (COM1 refused BaudRate = 9600 (the port is at 19200), "
         "SystemError = 87)\r\nCOM1 (rfc2217://127.0.0.1:" + port + "): the port opened but "
         "refused a line setting (named above): check bps= in [RS232C] and that the device is "
         "a serial port\r\n"});
  }
  for (auto& net : rigs) runs.push_back(net->rig().Start({"1", "0000", "BL"}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto status = runs[i]->Wait(150s);
    ASSERT_TRUE(status.has_value()) << "still running after the watchdog";
    EXPECT_EQ(runs[i]->Out(), "Com Open Error\r\n");
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(runs[i]->Err(), cases[i].err);
    EXPECT_NE(rigs[i]->rig().File("error.log").find(" Com Open Error\r\n"), std::string::npos);
    EXPECT_FALSE(rigs[i]->rig().Exists("blist.txt"));
  }
}

// ---- what the server tells of its line --------------------------------------------------------

// A server (pyserial's, nobody on the team wrote it) tells in the middle of a list that the
// carrier dropped and that its line now runs at 1200: both are in the trace between the bytes
// they came between, the carrier's drop is said on standard error, and the list that still
// ends whole is written with status 0.
TEST(NetworkLineNotices, CarrierDropAndServerRateMidListAreRecordedAndSaid) {
  ::setenv("LC_ALL", "C", 1);
  Rig rig;
  std::string list = "KD-7300 block list\r\nClear\r\n";
  for (int i = 1; i <= 40; ++i) list += "B000" + std::to_string(10 + i) + "=12345,67890\r\n";
  list += "End\r\n";
  testing::WriteBytes(rig.dir().File("list"), list);
  const std::string connect = "\r\nConnect\r\n";
  // Ten whole lines after the marker line.
  const std::size_t cut = list.find("Clear\r\n") + 7 + 10 * 20;
  rig.StartSimulator({"--bl-file", rig.dir().File("list")});
  Child server("/usr/bin/env",
               {"LD_PRELOAD=" NIVRA_MODEM_LINES_PRELOAD, "/usr/bin/python3", NIVRA_RFC2217_SERVER,
                "--notices-after=" + std::to_string(connect.size() + cut), rig.Link(), "0"},
               rig.dir().Path());
  ASSERT_TRUE(server.WaitForOutput("\n", 20s)) << server.Err();
  const std::string out = server.Out();
  const std::string port = out.substr(out.find(' ') + 1, out.find('\n') - out.find(' ') - 1);
  rig.WriteSettings(
      Settings{.device = "rfc2217://127.0.0.1:" + port, .system_extra = "trace=run.trace\r\n"});
  const ProcessResult run = rig.Run({"1", "0000", "BL"});
  EXPECT_EQ(run.out, kConnect + kBlOutput);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "COM1 (rfc2217://127.0.0.1:" + port +
                         "): the device's carrier (DCD) dropped while blist.txt was arriving (" +
                         std::to_string(cut) +
                         " bytes, 12 lines so far): is the device still on, "
                         "its cable in?\r\n");
  EXPECT_EQ(rig.File("blist.txt"), ListFrom(list, "Clear"));

  // The trace: the received bytes before each notice, and the notices themselves.
  std::istringstream trace(rig.File("run.trace"));
  std::string received;
  std::vector<std::string> notices;
  std::vector<std::size_t> at;
  for (std::string line; std::getline(trace, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() == 6 && f[2] == "rx") {
      std::istringstream hex(f[4]);
      for (std::string pair; hex >> pair;)
        received += static_cast<char>(std::stoi(pair, nullptr, 16));
    } else if (f.size() >= 5 && f[2] == "event" &&
               (f[3] == "modem-state" || f[3] == "server-rate")) {
      notices.push_back(f[3] + " " + f[4]);
      at.push_back(received.size());
    }
  }
  // pyserial's own first notice tells the lines as they are at the start.
  ASSERT_GE(notices.size(), 2u) << rig.File("run.trace");
  const std::vector<std::string> mid(notices.end() - 2, notices.end());
  EXPECT_EQ(mid, (std::vector<std::string>{"modem-state 0x0030 cts+dsr changed=rlsd",
                                           "server-rate rate=1200"}));
  EXPECT_EQ(at[at.size() - 2], connect.size() + cut);
  EXPECT_EQ(at.back(), connect.size() + cut);
  EXPECT_EQ(received, connect + list);
  for (std::size_t i = 0; i + 2 < notices.size(); ++i) {
    EXPECT_EQ(notices[i].rfind("modem-state ", 0), 0u) << "the answer to the rate asked for is "
                                                          "no notice: "
                                                       << notices[i];
  }
  server.Signal(SIGTERM);
  server.Wait(20s);
}

}  // namespace
}  // namespace nivra

namespace nivra {
namespace {

// The simulator's own TCP port, as the Windows build's network tests under Wine use it: the
// same list as through a pseudo-terminal, and one client after the other.
TEST(SimulatorTcpPort, ServesTheDeviceToOneClientAfterTheOther) {
  ::setenv("LC_ALL", "C", 1);
  testing::TempFolder dir;
  std::filesystem::copy_file(NIVRA_EXE, dir.Path() / "nivra");
  Child sim(NIVRA_SIM_EXE,
            {"--listen", "127.0.0.1:0", "--sessions", "2", "--time-limit", "150", "--sent",
             dir.File("sent")},
            dir.Path());
  ASSERT_TRUE(sim.WaitForOutput("\n", 20s)) << sim.Err();
  const std::string ready = sim.Out().substr(0, sim.Out().find('\n'));
  ASSERT_EQ(ready.rfind("ready 127.0.0.1:", 0), 0u) << ready;
  const std::string url = "socket://" + ready.substr(ready.find(' ') + 1);
  testing::WriteBytes(
      dir.File("nivra.Ini"),
      "[SYSTEM]\r\nloop=2\r\nwait=1\r\n[RS232C]\r\nbps=9600\r\n[PORTS]\r\nCOM4=" + url + "\r\n");
  const ProcessResult bl =
      testing::RunProcess(dir.Path() / "nivra", {"4", "0000", "BL"}, dir.Path(), Rig::kRunLimit);
  EXPECT_EQ(bl.out, kConnect + kBlOutput);
  EXPECT_EQ(bl.status, 0);
  const ProcessResult error =
      testing::RunProcess(dir.Path() / "nivra", {"4", "0000", "XX"}, dir.Path(), Rig::kRunLimit);
  EXPECT_EQ(error.out, kConnect + "CMD ERROR\r\n");
  EXPECT_EQ(error.status, 4);
  EXPECT_EQ(sim.Wait(20s), 0) << "two sessions, then the simulator ends";
  // The list as the device sent it, from its marker line to its end line; the second session's
  // replies follow it in the record.
  const std::string list = testing::ReadBytes(dir.File("blist.txt"));
  const std::string sent = testing::ReadBytes(dir.File("sent"));
  EXPECT_EQ(list, sent.substr(sent.find("Clear"), sent.find("End\r\n") + 5 - sent.find("Clear")));
}

}  // namespace
}  // namespace nivra
