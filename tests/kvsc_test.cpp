// kvsc, the administrator's command: its interface, exit statuses and
// error texts, driven as scripts drive it, with stand-in services; and the
// systemd unit that runs it at boot.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/fixtures/fixtures.h"

namespace fs = std::filesystem;

namespace {

// The built kvsc is run in two ways: directly, and under setpriv as another user. Its path also
// replaces the installed path in the systemd unit before that unit is verified.
const std::string kKvsc = KORVANE_BIN_DIR "/kvsc";

// Each test gets a fresh TempMachine with a fixed drive C:. The drive holds a copy of svc_standin
// at C:\SVC\STANDIN.EXE, and every service created points at that copy. The machine also gets a
// standin directory and a drives.conf that kvsc reads.
class KvscTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m.AddDrive('C');
    fs::create_directories(m.Host("C:\\SVC"));
    fs::copy_file(KORVANE_TEST_BIN_DIR "/svc_standin", m.Host("C:\\SVC\\STANDIN.EXE"));
    fs::create_directories(m.root() + "/standin");
    // Each line of drives.conf reads "letter: type host-directory". BadArgumentsAndMachinesFail
    // overwrites this file with an unknown type to see kvsc refuse it.
    std::ofstream(m.root() + "/drives.conf") << "C: fixed " << m.Host("C:\\") << "\n";
  }
  void TearDown() override {
    for (const char* name : {"First", "Second", "Third"}) Kvsc(std::string("stop ") + name);
  }
  CommandResult Kvsc(const std::string& args) {
    // Stderr is folded into stdout, so the numbered error texts are looked for in r.out.
    return RunCommand(kKvsc + " --machine " + m.root() + " " + args + " 2>&1");
  }
  CommandResult Create(const std::string& name, const std::string& start) {
    // The display name becomes "The <name>", which the lifecycle test reads back. The binary is
    // quoted so the shell keeps its backslashes.
    return Kvsc("create " + name + " --display 'The " + name + "' --type own --start " + start +
                " --binary 'C:\\SVC\\STANDIN.EXE'");
  }
  // The value of a field of kvsc's one-object JSON, as its text.
  static std::string Field(const std::string& json, const std::string& key) {
    // The search looks for the quoted key followed by a colon and a space. The code then skips the
    // key plus 4 characters. For example, with `{"pid": 0,` and key pid, skipping 3 + 4 lands on
    // 0, and the value runs up to the next comma or brace.
    size_t at = json.find("\"" + key + "\": ");
    // A missing key gives "<missing>", which never equals an expected value. This includes an
    // error text returned in place of JSON.
    if (at == std::string::npos) return "<missing>";
    at += key.size() + 4;
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",}", at) - at);
  }
  std::string State(const std::string& name) { return Field(Kvsc("query " + name + " --json").out, "state"); }
  // The loop polls 400 times, 25 ms apart, which is about ten seconds. It is needed because start
  // can return before the service reports running.
  bool WaitState(const std::string& name, const std::string& state) {
    for (int i = 0; i < 400; i++) {
      if (State(name) == state) return true;
      usleep(25000);
    }
    return false;
  }

  TempMachine m;
};

TEST_F(KvscTest, ALifecycleWithEveryFailureNumbered) {
  CommandResult r = Create("First", "demand");
  ASSERT_EQ(r.status, 0) << r.out;
  // "FIRST" differs from "First" only in case, yet it is refused as existing.
  r = Create("FIRST", "demand");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("1073 The specified service already exists."), std::string::npos) << r.out;

  r = Kvsc("query First --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Field(r.out, "name"), "First");
  EXPECT_EQ(Field(r.out, "display"), "The First");
  EXPECT_EQ(Field(r.out, "type"), "own");
  EXPECT_EQ(Field(r.out, "start"), "demand");
  EXPECT_EQ(Field(r.out, "state"), "stopped");
  EXPECT_EQ(Field(r.out, "pid"), "0");
  EXPECT_EQ(r.out.front(), '{');
  // The only newline is the final character, so the output is one object on one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one object on one line";

  r = Kvsc("stop First");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("1062 The service has not been started."), std::string::npos) << r.out;
  r = Kvsc("start First");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitState("First", "running"));
  r = Kvsc("query First --json");
  // Once the service is running, both progress fields read zero.
  EXPECT_EQ(Field(r.out, "checkpoint"), "0");
  EXPECT_EQ(Field(r.out, "waitHint"), "0");
  EXPECT_NE(Field(r.out, "pid"), "0");
  r = Kvsc("start First");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("1056 An instance of the service is already running."), std::string::npos) << r.out;

  // stop returns once the service has stopped.
  r = Kvsc("stop First");
  EXPECT_EQ(r.status, 0) << r.out;
  r = Kvsc("query First --json");
  EXPECT_EQ(Field(r.out, "state"), "stopped");
  EXPECT_EQ(Field(r.out, "win32ExitCode"), "0");

  // After delete, a query of the name fails with 1060.
  ASSERT_EQ(Kvsc("delete First").status, 0);
  r = Kvsc("query First");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("1060 The specified service does not exist as an installed service."), std::string::npos)
      << r.out;
}

TEST_F(KvscTest, StartAutoStartsTheAutoServicesAndListShowsAll) {
  ASSERT_EQ(Create("First", "auto").status, 0);
  ASSERT_EQ(Create("Second", "demand").status, 0);
  ASSERT_EQ(Create("Third", "disabled").status, 0);
  CommandResult r = Kvsc("start-auto");
  // Only the auto service starts; the demand one and the disabled one stay stopped.
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(WaitState("First", "running"));
  EXPECT_EQ(State("Second"), "stopped");
  EXPECT_EQ(State("Third"), "stopped");
  // Unlike a second start, which fails with 1056, start-auto treats an already running auto
  // service as success.
  EXPECT_EQ(Kvsc("start-auto").status, 0) << "a running auto service is no failure";
  r = Kvsc("start Third");
  // A disabled service refuses a plain start with 1058.
  EXPECT_NE(r.out.find("1058"), std::string::npos) << r.out;

  r = Kvsc("list --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.front(), '[');
  size_t first = r.out.find("\"name\": \"First\""), second = r.out.find("\"name\": \"Second\"");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // The list shows First before Second.
  EXPECT_LT(first, second);
  EXPECT_NE(r.out.find("\"state\": \"running\""), std::string::npos);
  r = Kvsc("list");
  EXPECT_NE(r.out.find("Third"), std::string::npos) << r.out;
}

TEST_F(KvscTest, BadArgumentsAndMachinesFail) {
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"", "no command"},
      {"frobnicate X", "unknown command"},
      {"start", "needs one service name"},
      {"create X --type own --start auto", "needs --type, --start and --binary"},
      {"create X --type shared --start auto --binary C:\\X.EXE", "--type is own or kernel"},
      {"create X --type own --start boot --binary C:\\X.EXE", "--start is auto"},
      {"create X --type own --start auto --binary /bin/true", "87 The parameter is incorrect."},
      {"create a/b --type own --start auto --binary C:\\X.EXE", "123 "},
  };
  for (const Case& c : cases) {
    CommandResult r = Kvsc(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
  }
  // Once the machine's drive table cannot be read, even list fails and names the file and line.
  std::ofstream(m.root() + "/drives.conf") << "C: floppy /x\n";
  CommandResult r = Kvsc("list");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("drives.conf:1: unknown drive type"), std::string::npos) << r.out;
}

TEST_F(KvscTest, AnUnprivilegedUserCannotStartOrStop) {
  ASSERT_EQ(Create("First", "demand").status, 0);
  ASSERT_EQ(Create("Second", "demand").status, 0);
  ASSERT_EQ(Kvsc("start Second").status, 0);
  ASSERT_TRUE(WaitState("Second", "running"));
  // The check comes after the services are set up, because setpriv needs root and the user nobody
  // must exist.
  if (geteuid() != 0 || !getpwnam("nobody")) GTEST_SKIP() << "needs root and the user nobody";
  // The root is made readable and searchable by others, so nobody can get as far as the access
  // check instead of failing to read the machine.
  fs::permissions(m.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  auto asNobody = [&](const std::string& args) {
    return RunCommand("setpriv --reuid=nobody --regid=nogroup --clear-groups " + kKvsc + " --machine " +
                      m.root() + " " + args + " 2>&1");
  };
  for (const char* args : {"start First", "stop Second", "start-auto", "delete First"}) {
    CommandResult r = asNobody(args);
    EXPECT_EQ(r.status, 1) << args << ": " << r.out;
    EXPECT_NE(r.out.find("5 Access is denied."), std::string::npos) << args << ": " << r.out;
  }
  // Reading is still allowed: nobody can query.
  CommandResult r = asNobody("query Second --json");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Field(r.out, "state"), "running");
  EXPECT_EQ(State("First"), "stopped");
  // The states are unchanged, so none of the refused commands took effect.
  EXPECT_EQ(State("Second"), "running");
}

TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
  if (RunCommand("command -v systemd-analyze >/dev/null").status != 0) GTEST_SKIP() << "no systemd-analyze";
  TempMachine m;
  // The unit names the installed kvsc; verify checks that it exists, so the
  // copy checked names the built one.
  std::ifstream in(KORVANE_SOURCE_DIR "/packaging/korvane.service");
  std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This confirms that the unit boots by running start-auto from the installed path before that
  // path is rewritten.
  ASSERT_NE(unit.find("ExecStart=/usr/local/sbin/kvsc start-auto"), std::string::npos);
  for (size_t at; (at = unit.find("/usr/local/sbin/kvsc")) != std::string::npos;)
    unit.replace(at, std::strlen("/usr/local/sbin/kvsc"), kKvsc);
  std::string path = m.root() + "/korvane.service";
  std::ofstream(path) << unit;
  // systemd-analyze verify exits 0 only when it finds no error in the unit.
  CommandResult r = RunCommand("systemd-analyze verify " + path + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
