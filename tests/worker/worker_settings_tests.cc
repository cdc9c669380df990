#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/program_folder.h"
#include "platform/sleep.h"
#include "test_util.h"
#include "vdu/datagram.h"
#include "worker/worker_settings.h"

namespace q2 {
namespace {

class WorkerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUILLON2_HOME", home_.path().c_str(), 1); }
  void TearDown() override { unsetenv("QUILLON2_HOME"); }
  void Set(const char* key, const std::string& value) {
    tIniFile(home_.path() + "Quillon2.INI").WriteString("Settings", key, value);
  }
  void SetFolders() {
    Set("CMDDir", home_.path() + "data/cmd");
    Set("XMLDir", home_.path() + "data/orders");
    Set("UnpDir", home_.path() + "data/unpaid/");
  }
  // The start's refusal: the failure's message, or "started" when LoadSettings went through.
  static std::string Refusal(tWorkerSettings& s) {
    try {
      s.LoadSettings();
      return "started";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
  }
  q2test::TempDir home_;
};

TEST(DerivedFolder, IsASiblingWithThePrefix) {
  EXPECT_EQ(DerivedFolder("/data/orders/", "old_"), "/data/old_orders/");
  EXPECT_EQ(DerivedFolder("/data/orders/", "failed_"), "/data/failed_orders/");
  EXPECT_EQ(DerivedFolder("orders/", "old_"), "old_orders/");
}

TEST_F(WorkerSettingsTest, FoldersAreDerivedAndCreated) {
  SetFolders();
  tWorkerSettings s;
  s.LoadSettings();
  const std::string d = home_.path() + "data/";
  EXPECT_EQ(s.orderDir_, d + "orders/");
  EXPECT_EQ(s.oldOrderDir_, d + "old_orders/");
  EXPECT_EQ(s.failedOrderDir_, d + "failed_orders/");
  EXPECT_EQ(s.cmdDir_, d + "cmd/");
  EXPECT_EQ(s.failedCmdDir_, d + "failed_cmd/");
  EXPECT_EQ(s.unpaidDir_, d + "unpaid/");
  EXPECT_EQ(s.eqDir_, "/");
  for (const std::string& f :
       {s.orderDir_, s.oldOrderDir_, s.failedOrderDir_, s.cmdDir_, s.failedCmdDir_, s.unpaidDir_}) {
    EXPECT_TRUE(DirectoryExists(f)) << f;
  }
}

// A save in the window while the service starts: the start sees one version of the file,
// not the first keys of the old one and the rest of the new one. The settings file is a pipe
// here, which gives the old settings at its first reading and the new ones at every later one.
TEST_F(WorkerSettingsTest, OneLoadReadsOneVersionOfTheFile) {
  const std::string d = home_.path() + "data/";
  const auto settings = [&](const std::string& orders, int interval) {
    return "[Settings]\nCMDDir=" + d + "cmd\nXMLDir=" + d + orders + "\nUnpDir=" + d +
           "unpaid\nInterval=" + std::to_string(interval) + "\n";
  };
  const std::string path = home_.path() + "Quillon2.INI";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::atomic<bool> loaded{false};
  std::thread writer([&] {
    // Bounded: 10 seconds, and a reading at a time (the pause lets the reader see the end).
    for (int served = 0, waited = 0; !loaded && waited < 10000;) {
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {  // no reader yet
        SleepMs(1);
        ++waited;
        continue;
      }
      fcntl(fd, F_SETFL, 0);
      const std::string text = served++ == 0 ? settings("orders", 7) : settings("orders2", 9);
      EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
      SleepMs(50);
      waited += 50;
    }
  });
  tWorkerSettings s;
  std::string failure;
  try {
    s.LoadSettings();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  loaded = true;
  writer.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(s.orderDir_, d + "orders/");
  EXPECT_EQ(s.interval_, 7);
}

TEST_F(WorkerSettingsTest, MissingFoldersAreRefusedInOrder) {
  tWorkerSettings s;
  struct Step {
    const char* key;
    const char* message;
  } steps[] = {{"CMDDir", "command dir unspecified"},
               {"XMLDir", "orders dir unspecified"},
               {"UnpDir", "unpaid orders dir unspecified"}};
  for (const Step& step : steps) {
    try {
      s.LoadSettings();
      FAIL() << "no failure before " << step.key;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), step.message);
    }
    Set(step.key, home_.path() + step.key);
  }
  EXPECT_NO_THROW(s.LoadSettings());
}

// Folders of a migrated Windows installation fail the start, naming the key, and nothing is
// created for them (here they would be folders relative to the working folder).
TEST_F(WorkerSettingsTest, WindowsPathsAreRefusedBeforeAnyFolderIsMade) {
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {{"LogDir", "C:\\Quillon\\LOGS\\"}, {"CMDDir", "C:\\Quillon\\commands\\"},
               {"XMLDir", "d:/quillon/orders"},   {"UnpDir", "Unpaid\\"},
               {"EQDir", "\\\\server\\eq"},       {"ResultDir", "C:"}};
  char* before = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(home_.path().c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SetFolders();
    Set(c.key, c.value);
    tWorkerSettings s;
    EXPECT_EQ(Refusal(s), std::string(c.key) + " \"" + c.value +
                              "\" is a Windows path; give a folder of this machine");
    Set(c.key, "");
  }
  std::vector<std::string> made = ListDirectory(home_.path(), "*");
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"Quillon2.INI"}));
  EXPECT_EQ(chdir(before), 0);
  free(before);
  // A drive letter needs its colon at the start; a colon elsewhere is an ordinary name.
  EXPECT_FALSE(IsWindowsPath("/srv/quillon/orders:a/"));
  EXPECT_FALSE(IsWindowsPath("1:/orders"));
}

// Two roles in one folder lose orders: an unpaid copy made over the order file itself
// empties it, an EQ file named like the order replaces it, commands and orders (or the
// handled orders) in one folder are taken for each other, a copy in the failed-orders folder
// discards the order's commands. Refused at the start, naming both keys; an unpaid folder that
// is the old-orders folder works (the move replaces the copy) and stays allowed.
TEST_F(WorkerSettingsTest, FoldersThatCoincideAreRefused) {
  const std::string d = home_.path() + "data/";
  struct Case {
    const char* key;
    std::string value;
    const char* other;  // the role it clashes with, as the message names it; null: allowed
  } cases[] = {
      {"CMDDir", d + "orders", "XMLDir"},
      {"CMDDir", d + "old_orders/", "the old_ folder of XMLDir"},
      {"CMDDir", d + "failed_orders", "the failed_ folder of XMLDir"},
      {"UnpDir", d + "orders/", "XMLDir"},
      {"UnpDir", d + "./orders", "XMLDir"},
      {"UnpDir", d + "cmd", "CMDDir"},
      {"UnpDir", d + "failed_orders", "the failed_ folder of XMLDir"},
      {"UnpDir", d + "failed_cmd", "the failed_ folder of CMDDir"},
      {"EQDir", d + "orders", "XMLDir"},
      {"EQDir", d + "old_orders", "the old_ folder of XMLDir"},
      {"EQDir", d + "unpaid", "UnpDir"},
      {"XMLDir", d + "failed_cmd", "the failed_ folder of CMDDir"},
      {"UnpDir", d + "old_orders", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    SetFolders();
    Set("EQDir", "");
    Set(c.key, c.value);
    tWorkerSettings s;
    const std::string what = Refusal(s);
    if (c.other == nullptr) {
      EXPECT_EQ(what, "started");
      continue;
    }
    EXPECT_NE(what.find(" is the same folder as "), std::string::npos) << what;
    EXPECT_NE(what.find(c.key), std::string::npos) << what;
    EXPECT_NE(what.find(c.other), std::string::npos) << what;
  }
}

// At LogLevel 2 and above the log folder receives request and response dumps named *.xml:
// in the order or command folder they would be taken for orders or commands.
TEST_F(WorkerSettingsTest, LogFolderHoldingOrdersIsRefusedWhenItGetsDumps) {
  SetFolders();
  const std::string before = LogFolder();
  const uint8_t level = LogLevel();
  for (const char* key : {"XMLDir", "CMDDir"}) {
    SCOPED_TRACE(key);
    const std::string folder =
        home_.path() + (std::string(key) == "XMLDir" ? "data/orders/" : "data/cmd/");
    SetLogSettings(folder, 1);
    tWorkerSettings s;
    EXPECT_NO_THROW(s.LoadSettings());
    SetLogSettings(folder, 2);
    const std::string what = Refusal(s);
    EXPECT_NE(what.find(std::string("is the same folder as ") + key), std::string::npos) << what;
  }
  SetLogSettings(before, level);
}

// A relative folder would be taken from the working folder: "/" for the service, the
// caller's folder for a run by hand or the window's test, so the two would poll different
// folders. Refused like a Windows path, before any folder is made.
TEST_F(WorkerSettingsTest, RelativeFoldersAreRefusedBeforeAnyFolderIsMade) {
  char* before = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(home_.path().c_str()), 0);
  for (const char* key : {"LogDir", "CMDDir", "XMLDir", "UnpDir", "EQDir", "ResultDir"}) {
    SCOPED_TRACE(key);
    SetFolders();
    Set(key, "data/rel");
    tWorkerSettings s;
    EXPECT_EQ(Refusal(s), std::string(key) + " \"data/rel\" is a relative folder; give its full path");
    Set(key, "");
  }
  EXPECT_FALSE(DirectoryExists(home_.path() + "data"));
  EXPECT_EQ(chdir(before), 0);
  free(before);
}

// Order and command files fetched from one remote folder would all land in the order
// folder: a command taken for an order fails, state 2 is posted for an order that stands,
// and later commands on it are discarded. Refused at the start.
TEST_F(WorkerSettingsTest, OneRemoteFolderForOrdersAndCommandsIsRefused) {
  SetFolders();
  struct Case {
    const char* orders;
    const char* commands;
    bool refused;
  } cases[] = {
      {"ftp://u:p@ftp.host/in", "ftp://u:p@ftp.host/in", true},
      {"ftp.host/in/", "FTP://FTP.HOST:21/in", true},
      {"ftp://u@ftp.host/in", "ftp://u@ftp.host/cmd", false},
      {"ftp://u@ftp.host", "ftp://v@ftp.host", false},  // each login's own home folder
      {"ftp://u@ftp.host:2121/in", "ftp://u@ftp.host/in", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.orders) + " " + c.commands);
    Set("XMLFTP", c.orders);
    Set("CMDFTP", c.commands);
    tWorkerSettings s;
    const std::string what = Refusal(s);
    if (!c.refused) {
      EXPECT_EQ(what, "started");
      continue;
    }
    EXPECT_NE(what.find("XMLFTP and CMDFTP name the same remote folder"), std::string::npos)
        << what;
  }
}

// A URL set without a host counted as not set: no posts, or no FTP polling, without a word.
// A port out of range or not a number failed only at the first call. Refused at the start,
// naming the key, without the password.
TEST_F(WorkerSettingsTest, URLsWithoutHostOrWithABadPortAreRefused) {
  SetFolders();
  const struct {
    const char* key;
    const char* value;
    const char* refusal;
  } cases[] = {
      {"OrdersURL", "http:///orders", "OrdersURL \"HTTP:///orders\" names no host; give one, or "
                                      "leave OrdersURL empty"},
      {"XMLFTP", "ftp://u:secret@/in", "XMLFTP \"FTP:///in\" names no host; give one, or leave "
                                       "XMLFTP empty"},
      {"XMLInterface", ":20200", "XMLInterface \"HTTP://:20200\" names no host; give one, or "
                                 "leave XMLInterface empty"},
      {"PingURL", "http://h:70000/p", "PingURL \"HTTP://h:70000/p\" has a port out of range; "
                                      "give 1 to 65535"},
      {"CMDFTP", "ftp://h:-1/c", "CMDFTP \"FTP://h:-1/c\" has a port out of range; give 1 to "
                                 "65535"},
      {"ChecksURL", "http://h:8o/c", "ChecksURL has a port that is not a number: "},
      {"CancelsURL", "http://h/c", "started"},
      {"OrdersURL", "  ", "started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    Set(c.key, c.value);
    tWorkerSettings s;
    const std::string what = Refusal(s);
    EXPECT_EQ(what.substr(0, std::string(c.refusal).size()), c.refusal) << what;
    EXPECT_EQ(what.find("secret"), std::string::npos);
    Set(c.key, "");
  }
}

TEST_F(WorkerSettingsTest, NumbersDefaultsAndEndpoints) {
  SetFolders();
  struct Case {
    std::vector<std::pair<const char*, std::string>> keys;
    std::function<void(const tWorkerSettings&)> check;
  } cases[] = {
      {{},
       [](const tWorkerSettings& s) {
         EXPECT_EQ(s.interval_, 5);
         EXPECT_EQ(s.errInterval_, 60);
         EXPECT_FALSE(s.zoltRequest_);
         EXPECT_EQ(s.msgTtl_, 3);
         EXPECT_EQ(s.eqType_, 2);
         EXPECT_EQ(s.taMaketId_, -1);
         EXPECT_EQ(s.vduAddress_, kVDUDefaultAddress);  // the display feed's own default
         EXPECT_EQ(s.orders_.Host, "");
         EXPECT_EQ(s.ftpOrders_.Protocol, "FTP");
         EXPECT_EQ(s.maxFileSizeKB_, 16384);
       }},
      {{{"MaxFileSizeKB", "0"}},
       [](const tWorkerSettings& s) { EXPECT_EQ(s.maxFileSizeKB_, 16384); }},
      {{{"MaxFileSizeKB", "64"}},
       [](const tWorkerSettings& s) { EXPECT_EQ(s.maxFileSizeKB_, 64); }},
      {{{"Interval", "0"}, {"ErrorInterval", "0"}},
       [](const tWorkerSettings& s) {
         EXPECT_EQ(s.interval_, 1);
         EXPECT_EQ(s.errInterval_, 1);
       }},
      {{{"Interval", "abc"}, {"ErrorInterval", "0"}},
       [](const tWorkerSettings& s) {
         EXPECT_EQ(s.interval_, 5);
         EXPECT_EQ(s.errInterval_, 5);
       }},
      {{{"Interval", "7"}, {"ErrorInterval", "0x10"}},
       [](const tWorkerSettings& s) {
         EXPECT_EQ(s.interval_, 7);
         EXPECT_EQ(s.errInterval_, 16);
       }},
      {{{"XMLSource", "0"}}, [](const tWorkerSettings& s) { EXPECT_TRUE(s.zoltRequest_); }},
      {{{"XMLSource", "7"}}, [](const tWorkerSettings& s) { EXPECT_FALSE(s.zoltRequest_); }},
      {{{"Unit", "4"}, {"VDUUnit", "0"}},
       [](const tWorkerSettings& s) { EXPECT_EQ(s.vduUnit_, 4); }},
      {{{"Unit", "4"}, {"VDUUnit", "9"}},
       [](const tWorkerSettings& s) { EXPECT_EQ(s.vduUnit_, 9); }},
      {{{"XMLInterface", "127.0.0.1:20200"},
        {"OrdersURL", "https://u:p@h:8443/o?x=1"},
        {"CMDFTP", "ftp.host/in"},
        {"VDUAddress", "127.0.0.1:5000"}},
       [](const tWorkerSettings& s) {
         EXPECT_EQ(s.zolt_.Protocol, "HTTP");
         EXPECT_EQ(s.zolt_.Port, 20200);
         EXPECT_EQ(s.orders_.Protocol, "HTTPS");
         EXPECT_EQ(s.orders_.Login, "u");
         EXPECT_EQ(s.orders_.Params, "x=1");
         EXPECT_EQ(s.ftpCommands_.Protocol, "FTP");
         EXPECT_EQ(s.ftpCommands_.Route, "/in");
         EXPECT_EQ(s.vduAddress_, "127.0.0.1:5000");
       }},
  };
  for (const Case& c : cases) {
    for (const char* k :
         {"Interval", "ErrorInterval", "XMLSource", "Unit", "VDUUnit", "MaxFileSizeKB"}) {
      Set(k, "");
    }
    for (const auto& [key, value] : c.keys) Set(key, value);
    tWorkerSettings s;
    s.LoadSettings();
    c.check(s);
  }
}

TEST_F(WorkerSettingsTest, PortThatIsNotANumberFails) {
  SetFolders();
  Set("OrdersURL", "host:8o");
  tWorkerSettings s;
  EXPECT_THROW(s.LoadSettings(), std::runtime_error);
}

// A code page that cannot be converted would fail every order only after it was placed (its
// EQ file, its display message): refused at the start instead, with the key named.
TEST_F(WorkerSettingsTest, CodePageThatCannotBeConvertedIsRefused) {
  SetFolders();
  tWorkerSettings s;
  const auto refusedForCodePage7 = [&s] {
    SetAnsiCodePage(7);
    const std::string what = Refusal(s);
    EXPECT_NE(what.find("AnsiCodePage 7"), std::string::npos) << what;
  };
  refusedForCodePage7();
  for (const int known : {1251, 65001}) {
    SetAnsiCodePage(known);
    EXPECT_NO_THROW(s.LoadSettings()) << known;
  }
  // An 8-bit file from Windows is itself read in that code page: the typo is what is told,
  // not the folders it seems to lack.
  const std::string file = ReadFileBytes(SettingsFilePath());
  WriteFileBytes(SettingsFilePath(), file + Utf8ToCodePage("VDUWaiter=Кассир\r\n", 1251));
  refusedForCodePage7();
  SetAnsiCodePage(0);
}

}  // namespace
}  // namespace q2
