// The properties window on Qt's offscreen platform, with the service and the user's
// answers played by the test.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <cstdlib>
#include <deque>
#include <stdexcept>

#include "core/log.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/version.h"
#include "properties/hue_to_color.h"
#include "properties/properties_app.h"
#include "properties/properties_form.h"
#include "test_util.h"
#include "worker/worker_settings.h"

namespace q2 {
namespace {

// The service: each query takes the next state of `states` (the last one stays).
class FakeOps final : public tServiceOps {
 public:
  // Records "installed?" and throws when installedFailure is non-empty, so a test can make the
  // install check fail; otherwise answers the fixed installed flag. The name check ties every
  // caller to the one service name.
  bool ServiceInstalled(const std::string& name) override {
    EXPECT_EQ(name, "Quillon2Service");
    calls.push_back("installed?");
    if (!installedFailure.empty()) throw std::runtime_error(installedFailure);
    return installed;
  }
  // Hands out the states in order and keeps repeating the last one: with {kServiceStopped,
  // kServiceStartPending, kServiceRunning} the queries see Stopped, StartPending, Running,
  // Running, ... A test must never assign an empty deque, since front() is read unconditionally.
  tServiceStatus QueryServiceState(const std::string&) override {
    calls.push_back("query");
    ++queries;
    tServiceStatus s;
    s.currentState = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  // The onControl hook runs at the moment of the start or stop, so a test can look at the settings
  // file exactly as the service would find it then.
  void ControlTheService(const std::string&, bool stop) override {
    calls.push_back(stop ? "stop" : "start");
    if (onControl) onControl();
  }
  // Logs the switch as "run <parameters>", keeps the program path for checks, runs the pump once
  // in place of waiting, and returns the canned runResult.
  tProgramResult RunAndWait(const std::string& path, const std::string& parameters,
                            const std::function<void()>& pump) override {
    calls.push_back("run " + parameters);
    program = path;
    if (pump) pump();
    return runResult;
  }
  // Counts pauses instead of sleeping, so waiting loops finish at once; every pause is expected to
  // ask for 200 ms.
  void Pause(int ms) override {
    EXPECT_EQ(ms, 200);
    ++pauses;
  }

  bool installed = false;
  std::string installedFailure;
  // One Stopped state by default, so an untouched fake reports a stopped service to every query.
  std::deque<uint32_t> states{kServiceStopped};
  // The order of every service call, compared whole by tests that check exact sequences; Open
  // clears it after the first ResetButtons.
  std::vector<std::string> calls;
  std::function<void()> onControl;
  tProgramResult runResult;
  std::string program;
  // Plain counters; tests reset queries themselves when they need the count of one action only.
  int queries = 0, pauses = 0;
};

class FakeDialogs final : public tPropertiesDialogs {
 public:
  // Every question is recorded and answered with the same preset answer.
  tAnswer AskYesNoCancel(const std::string& text) override {
    asked.push_back(text);
    return answer;
  }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  // An empty folder optional plays a cancelled chooser; the title and starting path are kept for
  // checks.
  std::optional<std::string> ChooseFolder(const std::string& title,
                                          const std::string& initial) override {
    chooserTitle = title;
    chooserInitial = initial;
    return folder;
  }
  // Same as ChooseFolder, plus whether the file was asked for writing.
  std::optional<std::string> ChooseFile(const std::string& title, const std::string& initial,
                                        bool forWriting) override {
    chooserTitle = title;
    chooserInitial = initial;
    chooserForWriting = forWriting;
    return file;
  }

  // Cancel by default: a close that asks is refused unless the test chooses another answer.
  tAnswer answer = tAnswer::kCancel;
  std::optional<std::string> folder, file;
  std::string chooserTitle, chooserInitial;
  bool chooserForWriting = false;
  std::vector<std::string> asked, messages, errors;
};

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the program folder at a fresh temporary directory, so the window's "~" defaults, the
    // settings file and the logs all land under it; log level 0 keeps bTEST hidden unless a test
    // raises it.
    setenv("QUILLON2_HOME", home_.path().c_str(), 1);
    SetLogSettings(home_.path() + "LOGS/", 0);
  }
  void TearDown() override {
    // The window goes first, while the environment and settings it was built with still stand; the
    // later resets undo process-wide state that single tests change (log level, stderr logging,
    // code page, locale).
    window_.reset();
    unsetenv("QUILLON2_HOME");
    SetLogSettings(home_.path() + "LOGS/", 0);
    SetLogToStderr(false);
    SetAnsiCodePage(0);
    unsetenv("LC_ALL");
  }

  // What the service takes from the settings file for the keys beyond the classic table:
  // the worker's settings and the process-wide ones read with the log settings.
  struct tServiceView {
    tWorkerSettings worker;
    bool logToStderr = false;
    int codePage = 0;
  };
  // Loads the worker's settings and the process-wide log settings the way the service does, then
  // resets stderr logging and the code page to 0 so one read does not leak into the window or the
  // next read.
  tServiceView ReadAsTheService() {
    tServiceView view;
    view.worker.LoadSettings();
    ReadLogSettings();
    view.logToStderr = LogToStderr();
    view.codePage = AnsiCodePage();
    SetLogToStderr(false);
    SetAnsiCodePage(0);
    return view;
  }
  // Compares field by field every value the further keys reach in the service.
  static void ExpectSameView(const tServiceView& a, const tServiceView& b) {
    EXPECT_EQ(a.worker.vduAddress_, b.worker.vduAddress_);
    EXPECT_EQ(a.worker.caCertFile_, b.worker.caCertFile_);
    EXPECT_EQ(a.worker.watchFolders_, b.worker.watchFolders_);
    EXPECT_EQ(a.worker.postRetry_, b.worker.postRetry_);
    EXPECT_EQ(a.worker.keepDays_, b.worker.keepDays_);
    EXPECT_EQ(a.worker.maxFileSizeKB_, b.worker.maxFileSizeKB_);
    EXPECT_EQ(a.worker.metricsFile_, b.worker.metricsFile_);
    EXPECT_EQ(a.logToStderr, b.logToStderr);
    EXPECT_EQ(a.codePage, b.codePage);
  }

  // Builds a window over the shared fake service, a factory for TVDUThread and fresh fake dialogs;
  // ownership of the dialogs moves into the window, so dialogs_ is valid only while window_ holds
  // it, and a second Open destroys the previous window and its dialogs. Without show no events
  // run, which suits tests that call SaveSettings directly.
  TfmProperties& Open(bool show = true) {
    auto dialogs = std::make_unique<FakeDialogs>();
    dialogs_ = dialogs.get();
    window_ = std::make_unique<TfmProperties>(
        ops_, [] { return std::make_unique<TVDUThread>(); }, std::move(dialogs));
    if (show) {
      window_->show();
      // Letting the event loop run is what triggers the first button reset; the calls it makes are
      // then cleared so each test sees only its own.
      QCoreApplication::processEvents();  // the first ResetButtons
      ops_.calls.clear();
    }
    return *window_;
  }
  template <class T>
  T* Find(const char* name) {
    // A missing child is reported with its name, but the pointer is still returned.
    T* child = window_->findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
  }
  QLineEdit* Edit(const char* name) { return Find<QLineEdit>(name); }
  QPushButton* Button(const char* name) { return Find<QPushButton>(name); }
  // The home path already ends with '/', as every path joined to it here assumes.
  std::string Ini() const { return home_.path() + "Quillon2.INI"; }
  // "<absent>" tells a missing key apart from one saved empty.
  std::string Setting(const char* key) const {
    return tIniFile(Ini()).ReadString("Settings", key, "<absent>");
  }

  // Members are destroyed in reverse order, so the window always goes before the fake service and
  // the temporary folder it uses.
  q2test::TempDir home_;
  FakeOps ops_;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<TfmProperties> window_;
};

// Rows of the window: control, key, window default (with "~" for the program folder).
struct tRow {
  const char* control;
  const char* key;
  const char* windowDefault;
};
// The order here is the order the window saves the keys in, as SaveWritesEveryKeyInTableOrder
// checks; a "~" default expands to the program folder, so "~LOGS/" becomes the home path plus
// "LOGS/".
const tRow kTextRows[] = {
    {"eLogDir", "LogDir", "~LOGS/"},
    {"eCMDDir", "CMDDir", "~commands/"},
    {"eXMLDir", "XMLDir", "~orders/"},
    {"eEQDir", "EQDir", "~EQ/"},
    {"eUnpDir", "UnpDir", "~Unpaid/"},
    {"eResultDir", "ResultDir", "~result/"},
    {"eVDUID", "VDUID", "0"},
    {"eUnit", "Unit", "0"},
    {"eVDUUnit", "VDUUnit", "0"},
    {"eVDUWaiter", "VDUWaiter", ""},
    {"eDelivWaiter", "DelivWaiter", ""},
    {"eOfflineWaiter", "OfflineWaiter", ""},
    {"eCashIP", "XMLInterface", "127.0.0.1:20200"},
    {"eOrdersURL", "OrdersURL", ""},
    {"eChecksURL", "ChecksURL", ""},
    {"eCancelsURL", "CancelsURL", ""},
    {"ePingURL", "PingURL", ""},
    {"eXMLFTP", "XMLFTP", ""},
    {"eCMDFTP", "CMDFTP", ""},
    {"eTableCode", "TableCode", "0"},
    {"eDelRCode", "DelRCode", "0"},
    {"eMsgTTL", "MsgTTL", "3"},
    {"eViewWait", "ViewWait", "3"},
    {"eInterval", "Interval", "5"},
    {"eErrorInterval", "ErrorInterval", "60"},
    {"eDepReason", "DepositReason", "1026957"},
    {"eTAMaketID", "TakeAwayReceiptMaketIdent", "0"},
    {"eDlvMaketID", "DeliveryReceiptMaketIdent", "0"},
    {"eLogLevel", "LogLevel", "0"},
    {"eVDUAddress", "VDUAddress", "255.255.255.255:11900"},
    {"eAnsiCodePage", "AnsiCodePage", "0"},
    {"eCACertFile", "CACertFile", ""},
    {"ePostRetry", "PostRetry", "0"},
    {"eMetricsFile", "MetricsFile", ""},
    {"eKeepDays", "KeepDays", "0"},
    {"eMaxFileSizeKB", "MaxFileSizeKB", "16384"},
};
// The 0/1 keys shown as check boxes, and the text key each one is saved after.
struct tCheckRow {
  const char* control;
  const char* key;
  const char* after;
};
// Each check box key is expected right after the text key named in after: WatchFolders after
// CACertFile, LogToStderr after MetricsFile.
const tCheckRow kCheckRows[] = {
    {"chbWatchFolders", "WatchFolders", "CACertFile"},
    {"chbLogToStderr", "LogToStderr", "MetricsFile"},
};

TEST_F(PropertiesTest, MissingFileShowsDefaultsAndAnUntouchedCloseAsksNothing) {
  TfmProperties& w = Open();
  // The title carries the program's file version between the name and " - properties".
  EXPECT_EQ(w.windowTitle().toStdString(), "Quillon " + GetFileVersionText() + " - properties");
  for (const tRow& row : kTextRows) {
    std::string expected = row.windowDefault;
    // Only a leading "~" is expanded; empty defaults and plain numbers are compared as they stand.
    if (!expected.empty() && expected[0] == '~') expected = home_.path() + expected.substr(1);
    EXPECT_EQ(Edit(row.control)->text().toStdString(), expected) << row.control;
  }
  EXPECT_TRUE(Find<QRadioButton>("chbDLL")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>("chbHTTP")->isChecked());
  EXPECT_EQ(Find<QComboBox>("cbEQType")->currentText(), "Numeric");
  for (const tCheckRow& row : kCheckRows) {
    EXPECT_FALSE(Find<QCheckBox>(row.control)->isChecked()) << row.control;
  }
  // Loading the defaults is not an edit, so closing asks nothing and, as checked below, writes no
  // file.
  EXPECT_FALSE(w.edited_);
  EXPECT_TRUE(w.close());
  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_FALSE(FileExists(Ini()));
}

TEST_F(PropertiesTest, SaveWritesEveryKeyInTableOrder) {
  TfmProperties& w = Open(false);
  w.SaveSettings();
  std::vector<std::string> keys;
  std::string text = ReadFileBytes(Ini());
  // Walks the file one complete line at a time; a header such as "[Settings]" has no '=' and adds
  // no key, and each key is the text before its first '='.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.find('=') != std::string::npos) keys.push_back(line.substr(0, line.find('=')));
  }
  std::vector<std::string> expected;
  // The expected order is the table's, with the keys that have no text field inserted: XMLSource
  // after XMLInterface, EQType after ViewWait, and each check box key after its text key.
  for (const tRow& row : kTextRows) {
    expected.push_back(row.key);
    if (std::string(row.key) == "XMLInterface") expected.push_back("XMLSource");
    if (std::string(row.key) == "ViewWait") expected.push_back("EQType");
    for (const tCheckRow& check : kCheckRows) {
      if (std::string(row.key) == check.after) expected.push_back(check.key);
    }
  }
  EXPECT_EQ(keys, expected);
  // An untouched window saves the interface radio as 1 and the Numeric queue type as 2, and the
  // check boxes as 0.
  EXPECT_EQ(Setting("XMLSource"), "1");
  EXPECT_EQ(Setting("EQType"), "2");
  EXPECT_EQ(Setting("DepositReason"), "1026957");
  EXPECT_EQ(Setting("WatchFolders"), "0");
}

// A service that starts (a restart by systemd, another operator's /start) while the window
// saves must read the settings before the save or after it, not the first half of the new
// ones with the rest of the old: the save replaces the file once, whatever its size.
TEST_F(PropertiesTest, ASaveReplacesTheFileOnce) {
  TfmProperties& w = Open(false);
  // Watches the folder for files renamed into it and for files closed after writing; the count
  // below uses the renames only.
  w.SaveSettings();  // every key there: a save from now on changes lines only
  Edit("eCMDDir")->setText(QString::fromStdString(home_.path() + "c2/"));
  Edit("eXMLDir")->setText(QString::fromStdString(home_.path() + "o2/"));
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, home_.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  w.SaveSettings();
  int replaced = 0;
  alignas(inotify_event) char buffer[16384];
  // The descriptor is non-blocking, so the loop drains the queued events and ends when read finds
  // none left; each record is the event header followed by len bytes of name, which is why p
  // advances by both.
  for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::string(e->name) == "Quillon2.INI") {
        ++replaced;
      }
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  // Exactly one rename onto Quillon2.INI: the new content appeared in one step, not written over
  // the old file piece by piece.
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(Setting("CMDDir"), home_.path() + "c2/");
  EXPECT_EQ(Setting("XMLDir"), home_.path() + "o2/");
}

// Saving an untouched window writes every further key; the service must read each of them
// as it reads the key's absence.
TEST_F(PropertiesTest, FurtherKeysSavedUntouchedMeanWhatTheirAbsenceMeans) {
  // Only three folder keys are in the file for the first read, so every further key is absent
  // then.
  tIniFile ini(Ini());
  ini.WriteString("Settings", "CMDDir", home_.path() + "c/");
  ini.WriteString("Settings", "XMLDir", home_.path() + "o/");
  ini.WriteString("Settings", "UnpDir", home_.path() + "u/");
  // A locale whose code page is not the fallback 1252, so that a pinned code page shows.
  setenv("LC_ALL", "ru_RU.UTF-8", 1);
  tServiceView absent = ReadAsTheService();
  // With AnsiCodePage absent, the code page comes from the locale: 1251 here.
  EXPECT_EQ(absent.codePage, 1251);
  // The untouched window now saves its defaults for every further key, for example AnsiCodePage=0.
  Open(false).SaveSettings();
  const std::pair<const char*, const char*> further[] = {
      {"eVDUAddress", "VDUAddress"},  {"eAnsiCodePage", "AnsiCodePage"},
      {"eCACertFile", "CACertFile"},  {"chbWatchFolders", "WatchFolders"},
      {"ePostRetry", "PostRetry"},    {"chbLogToStderr", "LogToStderr"},
      {"eKeepDays", "KeepDays"},      {"eMaxFileSizeKB", "MaxFileSizeKB"},
      {"eMetricsFile", "MetricsFile"}};
  for (const auto& [control, key] : further) {
    EXPECT_TRUE(ini.ValueExists("Settings", key)) << key;
    // The hint names the key, so that the field can be found in the documentation.
    QWidget* field = Find<QWidget>(control);
    ASSERT_NE(field, nullptr);
    // The tool tip must contain the key in brackets, for example "(KeepDays)".
    EXPECT_TRUE(field->toolTip().contains(QString("(") + key + ")")) << control;
  }
  // Equal views mean each saved default reads like absence: AnsiCodePage=0 must still give 1251
  // under this locale, not a pinned code page.
  ExpectSameView(ReadAsTheService(), absent);
}

// The further keys edited in the window reach the service under their names, and a file
// edited by hand shows in the window as the service reads it.
TEST_F(PropertiesTest, FurtherKeysReachTheServiceAndComeBack) {
  TfmProperties& w = Open();
  struct tEntry {
    const char* control;
    const char* text;
  };
  const tEntry entries[] = {{"eVDUAddress", "127.0.0.1:41900"},
                            {"eAnsiCodePage", "1251"},
                            {"eCACertFile", "/etc/quillon2/ca.pem"},
                            {"ePostRetry", "4"},
                            {"eKeepDays", "30"},
                            {"eMaxFileSizeKB", "512"},
                            {"eMetricsFile", "/var/lib/node_exporter/quillon2.prom"}};
  for (const tEntry& e : entries) Edit(e.control)->setText(e.text);
  // Cleared so the check box click below is the only change that can set the flag.
  w.edited_ = false;
  QTest::mouseClick(Find<QCheckBox>("chbWatchFolders"), Qt::LeftButton);
  EXPECT_TRUE(w.edited_) << "a check box is a change";
  QTest::mouseClick(Find<QCheckBox>("chbLogToStderr"), Qt::LeftButton);
  w.SaveSettings();
  tServiceView saved = ReadAsTheService();
  EXPECT_EQ(saved.worker.vduAddress_, "127.0.0.1:41900");
  EXPECT_EQ(saved.codePage, 1251);
  EXPECT_EQ(saved.worker.caCertFile_, "/etc/quillon2/ca.pem");
  EXPECT_EQ(saved.worker.postRetry_, 4);
  EXPECT_EQ(saved.worker.keepDays_, 30);
  EXPECT_EQ(saved.worker.maxFileSizeKB_, 512);
  EXPECT_EQ(saved.worker.metricsFile_, "/var/lib/node_exporter/quillon2.prom");
  EXPECT_TRUE(saved.worker.watchFolders_);
  EXPECT_TRUE(saved.logToStderr);

  // A new window reloads everything from the file the first one saved.
  Open();
  for (const tEntry& e : entries) EXPECT_EQ(Edit(e.control)->text(), e.text) << e.control;
  EXPECT_TRUE(Find<QCheckBox>("chbWatchFolders")->isChecked());

  // A check box shows on exactly what the reader takes as on: the integer 1 in any spelling.
  struct tCheckCase {
    const char* value;
    bool on;
  };
  // "1", "0x1" and "$01" are all the integer 1 and show as checked; "2", "yes" and an empty value
  // show unchecked. The window and the service read must agree in each case, and loading must not
  // count as an edit.
  for (const tCheckCase& c :
       {tCheckCase{"1", true}, tCheckCase{"0x1", true}, tCheckCase{"$01", true},
        tCheckCase{"2", false}, tCheckCase{"yes", false}, tCheckCase{"", false}}) {
    tIniFile(Ini()).WriteString("Settings", "WatchFolders", c.value);
    tIniFile(Ini()).WriteString("Settings", "LogToStderr", c.value);
    TfmProperties& again = Open();
    EXPECT_EQ(Find<QCheckBox>("chbWatchFolders")->isChecked(), c.on) << c.value;
    EXPECT_EQ(Find<QCheckBox>("chbLogToStderr")->isChecked(), c.on) << c.value;
    tServiceView read = ReadAsTheService();
    EXPECT_EQ(read.worker.watchFolders_, c.on) << c.value;
    EXPECT_EQ(read.logToStderr, c.on) << c.value;
    EXPECT_FALSE(again.edited_);
  }
}

TEST_F(PropertiesTest, AnEditMakesClosingAsk) {
  struct tCase {
    tAnswer answer;
    bool closes;
    const char* saved;
  };
  // Each case starts without a file; typing "7" after the default "0" makes "07". Cancel keeps the
  // window open and saves nothing, No closes without saving, Yes saves and closes.
  for (const tCase& c : {tCase{tAnswer::kCancel, false, "<absent>"},
                         tCase{tAnswer::kNo, true, "<absent>"}, tCase{tAnswer::kYes, true, "07"}}) {
    DeleteFile(Ini());
    TfmProperties& w = Open();
    QTest::keyClicks(Edit("eUnit"), "7");
    EXPECT_TRUE(w.edited_);
    dialogs_->answer = c.answer;
    EXPECT_EQ(w.close(), c.closes);
    // The question is asked once per close, with this exact text.
    EXPECT_EQ(dialogs_->asked, std::vector<std::string>{"Save Settings?"});
    EXPECT_EQ(w.isVisible(), !c.closes);
    EXPECT_EQ(Edit("eUnit")->text(), "07") << "the edit stays";
    EXPECT_EQ(Setting("Unit"), c.saved);
  }
}

TEST_F(PropertiesTest, SaveButtonSavesAndClosesWithoutAsking) {
  TfmProperties& w = Open();
  // The save button needs no question: it saves the typed text and hides the window.
  QTest::keyClicks(Edit("eVDUWaiter"), "Anna");
  QTest::mouseClick(Button("mbOK"), Qt::LeftButton);
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(dialogs_->asked.empty());
  EXPECT_EQ(Setting("VDUWaiter"), "Anna");
  EXPECT_EQ(Button("mbOK")->text().toStdString(), "\u2666 SAVE");
}

// An 8-bit file from Windows whose AnsiCodePage this machine cannot convert (a typo) cannot
// be read: the window shows its defaults, and saving them must not replace the restaurant's
// settings.
TEST_F(PropertiesTest, AFileThatCannotBeReadIsNotReplacedBySaving) {
  // The file is written in code page 1251 but names code page 7, which cannot be converted, so the
  // window cannot read it.
  const std::string before = Utf8ToCodePage(
      "[Settings]\r\nAnsiCodePage=7\r\nXMLDir=/srv/q2/orders/\r\nVDUWaiter=Кассир\r\nSPort=9\r\n",
      1251);
  WriteFileBytes(Ini(), before);
  SetAnsiCodePage(7);  // as the start reads it with the log settings
  TfmProperties& w = Open();
  // The defaults on show are not the file's: said at once, with the reason.
  ASSERT_EQ(dialogs_->errors.size(), 1u);
  // rfind with position 0 returning 0 means the message starts with this text; the file path is
  // named in it.
  EXPECT_EQ(dialogs_->errors[0].rfind("The settings file " + Ini() + " cannot be read (", 0), 0u)
      << dialogs_->errors[0];
  EXPECT_NE(dialogs_->errors[0].find("CP7"), std::string::npos) << dialogs_->errors[0];
  QTest::keyClicks(Edit("eUnit"), "4");
  QTest::mouseClick(Button("mbOK"), Qt::LeftButton);
  // The file keeps its bytes to the last one after the save was tried.
  EXPECT_EQ(ReadFileBytes(Ini()), before);
  ASSERT_EQ(dialogs_->errors.size(), 2u);
  // The refusal to write is a second error naming the file and the code page, and the window stays
  // open for another try.
  EXPECT_EQ(dialogs_->errors[1].rfind("Unable to write to " + Ini(), 0), 0u) << dialogs_->errors[1];
  EXPECT_NE(dialogs_->errors[1].find("CP7"), std::string::npos) << "the reason is told";
  EXPECT_TRUE(w.isVisible());
}

// A field holds one line of the file: text pasted with line breaks (a URL wrapped in a mail,
// a line copied with its end) must not put lines of its own into the settings file.
TEST_F(PropertiesTest, PastedLineBreaksDoNotReachTheFile) {
  TfmProperties& w = Open();
  QApplication::clipboard()->setText("https://h/o?\r\nk=1\n");
  Edit("eOrdersURL")->paste();
  QApplication::clipboard()->setText("\n[Other]\nAnna");
  Edit("eVDUWaiter")->paste();
  EXPECT_TRUE(w.edited_);
  w.SaveSettings();
  // A value ending in a line break would be followed by the file's own CRLF, giving "\n\r\n"; its
  // absence shows no extra line was written.
  EXPECT_EQ(ReadFileBytes(Ini()).find("\n\r\n"), std::string::npos) << "no line of its own";
  EXPECT_EQ(Setting("OrdersURL"), "https://h/o?k=1");
  EXPECT_EQ(Setting("VDUWaiter"), "[Other]Anna");
  // The part after the break did not become a key of its own.
  EXPECT_EQ(Setting("k"), "<absent>");
  // Had "[Other]" reached a line of its own it would open a section, and the keys saved after it,
  // MaxFileSizeKB among them, would leave Settings.
  EXPECT_EQ(Setting("MaxFileSizeKB"), "16384") << "every key stays in its section";
}

// QUILLON2_HOME given relative to the working folder: the folders the window proposes are
// full paths, which the service's start takes (it refuses relative folders).
TEST_F(PropertiesTest, ARelativeProgramFolderProposesFullFolders) {
  // Splits the home path at its last folder: for "/a/b/" the parent is "/a" and the name "b", so
  // after the chdir the bare name points at the same folder.
  std::string home = home_.path();
  home.pop_back();
  const std::string parent = home.substr(0, home.rfind('/')), name = home.substr(home.rfind('/') + 1);
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  ASSERT_EQ(chdir(parent.c_str()), 0);
  setenv("QUILLON2_HOME", name.c_str(), 1);
  Open(false).SaveSettings();
  // The working folder and the full home path are restored before checking, so the expectations
  // compare full paths.
  EXPECT_EQ(chdir(cwd), 0);
  free(cwd);
  setenv("QUILLON2_HOME", home_.path().c_str(), 1);
  EXPECT_EQ(Setting("CMDDir"), home_.path() + "commands/");
  EXPECT_EQ(Setting("LogDir"), home_.path() + "LOGS/");
  tWorkerSettings worker;
  // The worker accepts the folders the window saved from the relative home.
  EXPECT_NO_THROW(worker.LoadSettings());
}

TEST_F(PropertiesTest, XMLSourceSelectsTheInterface) {
  tIniFile(Ini()).WriteString("Settings", "XMLSource", "0");
  TfmProperties& w = Open();
  // XMLSource 0 selects the HTTP radio, and an untouched save keeps 0.
  EXPECT_TRUE(Find<QRadioButton>("chbHTTP")->isChecked());
  w.SaveSettings();
  EXPECT_EQ(Setting("XMLSource"), "0");
  QTest::mouseClick(Find<QRadioButton>("chbDLL"), Qt::LeftButton);
  EXPECT_TRUE(w.edited_);
  // A saved change writes the radio's value and clears the edited flag.
  w.SaveSettings();
  EXPECT_EQ(Setting("XMLSource"), "1");
  EXPECT_FALSE(w.edited_);

  tIniFile(Ini()).WriteString("Settings", "XMLSource", "7");
  tIniFile(Ini()).WriteString("Settings", "EQType", "0");
  // An unknown XMLSource, 7, falls back to the DLL radio; EQType 0 shows English, and reloading
  // clears any edit.
  w.LoadSettings();
  EXPECT_TRUE(Find<QRadioButton>("chbDLL")->isChecked());
  EXPECT_EQ(Find<QComboBox>("cbEQType")->currentText(), "English");
  EXPECT_FALSE(w.edited_);
}

TEST_F(PropertiesTest, StartTestShowsAboveLogLevelOneAndHostsAWorker) {
  // bTEST is hidden at log levels 0 and 1 and shown at 2; the last level, 2, stays set for the
  // window opened after the loop.
  for (uint8_t level : {0, 1, 2}) {
    SetLogSettings(home_.path() + "LOGS/", level);
    TfmProperties& w = Open();
    w.ResetButtons();
    EXPECT_EQ(Button("bTEST")->isHidden(), level <= 1) << int(level);
  }
  TfmProperties& w = Open();
  QTest::keyClicks(Edit("eUnit"), "3");
  // A loopback address keeps the test worker from reaching any other machine.
  Edit("eVDUAddress")->setText("127.0.0.1:41901");  // nothing leaves the machine
  QTest::mouseClick(Button("bTEST"), Qt::LeftButton);
  EXPECT_TRUE(dialogs_->errors.empty()) << dialogs_->errors[0];
  ASSERT_NE(w.thread_, nullptr);
  // Typing "3" after the default "0" gives "03", already in the file when the worker starts.
  EXPECT_EQ(Setting("Unit"), "03") << "saved before the worker reads the settings";
  EXPECT_EQ(Button("bTEST")->text(), "STOP TEST");
  // The same button stops the worker, clears thread_ and restores its caption.
  QTest::mouseClick(Button("bTEST"), Qt::LeftButton);
  EXPECT_EQ(w.thread_, nullptr);
  EXPECT_EQ(Button("bTEST")->text(), "START TEST");
}

TEST_F(PropertiesTest, FolderChooser) {
  TfmProperties& w = Open();
  std::string before = Edit("eXMLDir")->text().toStdString();
  // A cancelled chooser changes neither the field nor the edited flag, yet gets the field's text
  // as its starting folder.
  QTest::mouseClick(Button("bChoose_eXMLDir"), Qt::LeftButton);  // cancelled
  EXPECT_EQ(Edit("eXMLDir")->text().toStdString(), before);
  EXPECT_FALSE(w.edited_);
  EXPECT_EQ(dialogs_->chooserTitle, "Chose a folder");
  EXPECT_EQ(dialogs_->chooserInitial, before);

  dialogs_->folder = "/srv/orders";
  QTest::mouseClick(Button("bChoose_eXMLDir"), Qt::LeftButton);
  // A chosen folder gets a trailing '/'; one that already ends with '/' is kept as is.
  EXPECT_EQ(Edit("eXMLDir")->text(), "/srv/orders/");
  EXPECT_TRUE(w.edited_);
  dialogs_->folder = "/srv/logs/";
  QTest::mouseClick(Button("bChoose_eLogDir"), Qt::LeftButton);
  EXPECT_EQ(Edit("eLogDir")->text(), "/srv/logs/");
  // Each folder field has a chooser button named bChoose_ followed by the field's name.
  for (const char* field : {"eCMDDir", "eEQDir", "eUnpDir", "eResultDir"}) {
    EXPECT_NE(window_->findChild<QPushButton*>(QString("bChoose_") + field), nullptr) << field;
  }
}

TEST_F(PropertiesTest, FileChooser) {
  TfmProperties& w = Open();
  Edit("eCACertFile")->setText("/etc/ssl/old.pem");
  w.edited_ = false;
  QTest::mouseClick(Button("bChoose_eCACertFile"), Qt::LeftButton);  // cancelled
  EXPECT_EQ(Edit("eCACertFile")->text(), "/etc/ssl/old.pem");
  EXPECT_FALSE(w.edited_);
  EXPECT_EQ(dialogs_->chooserTitle, "Choose a file");
  EXPECT_EQ(dialogs_->chooserInitial, "/etc/ssl/old.pem");
  // The CA file is chosen for reading; the metrics file below is chosen for writing.
  EXPECT_FALSE(dialogs_->chooserForWriting) << "a CA bundle must exist";

  dialogs_->file = "/etc/ssl/chain.pem";
  QTest::mouseClick(Button("bChoose_eCACertFile"), Qt::LeftButton);
  EXPECT_EQ(Edit("eCACertFile")->text(), "/etc/ssl/chain.pem");
  EXPECT_TRUE(w.edited_);

  dialogs_->file = "/var/lib/node_exporter/quillon2.prom";
  QTest::mouseClick(Button("bChoose_eMetricsFile"), Qt::LeftButton);
  EXPECT_TRUE(dialogs_->chooserForWriting) << "the metrics file is written, not read";
  EXPECT_EQ(Edit("eMetricsFile")->text(), "/var/lib/node_exporter/quillon2.prom");
}

TEST_F(PropertiesTest, ResetButtonsFollowsTheService) {
  TfmProperties& w = Open();
  w.ResetButtons();
  // Not installed: Install, and Start disabled.
  EXPECT_EQ(Button("bUU")->text(), "Install");
  EXPECT_EQ(Button("bSS")->text(), "Start");
  EXPECT_FALSE(Button("bSS")->isEnabled());
  ops_.installed = true;
  ops_.states = {kServiceRunning};
  w.ResetButtons();
  EXPECT_EQ(Button("bUU")->text(), "Uninstall");
  EXPECT_EQ(Button("bSS")->text(), "Stop");
  EXPECT_TRUE(Button("bSS")->isEnabled());
  // A start still pending shows Start again, not Stop.
  ops_.states = {kServiceStartPending};
  w.ResetButtons();
  EXPECT_EQ(Button("bSS")->text(), "Start");
}

TEST_F(PropertiesTest, StartOnAStoppedServiceSavesFirst) {
  ops_.installed = true;
  TfmProperties& w = Open();
  QTest::keyClicks(Edit("eTableCode"), "5");
  std::string unitAtStart;
  // Takes the file's value at the moment the start is sent, proving the save came first.
  ops_.onControl = [&] { unitAtStart = Setting("TableCode"); };
  // The first query decides on a start; the two pending states make the wait pause before Running.
  ops_.states = {kServiceStopped, kServiceStartPending, kServiceStartPending, kServiceRunning};
  QTest::mouseClick(Button("bSS"), Qt::LeftButton);
  EXPECT_TRUE(dialogs_->errors.empty());
  EXPECT_EQ(unitAtStart, "05");
  EXPECT_FALSE(w.edited_);
  EXPECT_EQ(ops_.pauses, 3);
  EXPECT_EQ(Button("bSS")->text(), "Stop");
}

TEST_F(PropertiesTest, ServiceOperationFailuresAreShownAndTheWindowStays) {
  struct tCase {
    std::deque<uint32_t> states;
    std::string failure;
    const char* caption;
  };
  // 150 pending states are more than the wait reads, so it gives up while the service still
  // reports pending.
  std::deque<uint32_t> stuck(150, kServiceStartPending);
  // A start that falls back to stopped and a start that never leaves pending each end in one error
  // box; the fake service, with its queries counter reset, is shared by both cases.
  for (const tCase& c : {tCase{{kServiceStopped, kServiceStartPending, kServiceStopped},
                               "Service didn't start",
                               "Start"},
                         tCase{stuck, "Process taking too long", "Start"}}) {
    ops_.installed = true;
    TfmProperties& w = Open();
    ops_.states = c.states;
    ops_.queries = 0;
    QTest::mouseClick(Button("bSS"), Qt::LeftButton);
    EXPECT_EQ(dialogs_->errors, std::vector<std::string>{c.failure});
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(ops_.calls.back(), "query") << "ResetButtons ran after the failure";
    EXPECT_EQ(Button("bUU")->text(), "Uninstall");
    EXPECT_EQ(Button("bSS")->text(), c.caption);
  }
  // Only the second case counts, as queries is reset per case.
  EXPECT_EQ(ops_.queries, 1 + 1 + 100 + 1);  // status, first wait query, 100 more, ResetButtons

  TfmProperties& w = Open();
  ops_.installedFailure = "Can't open SCManager";
  // The install check throws, and its message becomes the error box.
  QTest::mouseClick(Button("bUU"), Qt::LeftButton);
  EXPECT_EQ(dialogs_->errors, std::vector<std::string>{"Can't open SCManager"});
  EXPECT_TRUE(w.isVisible());
}

TEST_F(PropertiesTest, StopOnARunningServiceWaitsForStopped) {
  ops_.installed = true;
  Open();
  ops_.states = {kServiceRunning, kServiceStopPending, kServiceStopped};
  QTest::mouseClick(Button("bSS"), Qt::LeftButton);
  EXPECT_TRUE(dialogs_->errors.empty());
  // A stop queries, sends stop, waits through StopPending to Stopped, and the final pair is the
  // button reset.
  EXPECT_EQ(ops_.calls,
            (std::vector<std::string>{"query", "stop", "query", "query", "installed?", "query"}));
  EXPECT_EQ(Button("bSS")->text(), "Start");
  // A stop does not save the settings.
  EXPECT_FALSE(FileExists(Ini())) << "a stop saves nothing";
}

TEST_F(PropertiesTest, InstallButtonRunsTheProgramWithItsSwitch) {
  Open();
  ops_.runResult = {0, "Service installed successfully\n", ""};
  QTest::mouseClick(Button("bUU"), Qt::LeftButton);
  // The second "installed?" is the button reset; with the service not installed it asks for no
  // state.
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"installed?", "run /install", "installed?"}));
  // The program's output, trailing newline removed, becomes the message box.
  EXPECT_EQ(dialogs_->messages, std::vector<std::string>{"Service installed successfully"});
  EXPECT_FALSE(ops_.program.empty());

  // A running service is asked to stop before it is removed; a failure is an error box.
  ops_.installed = true;
  ops_.states = {kServiceRunning};
  ops_.calls.clear();
  // A nonzero exit code with text on stderr stands for a failed uninstall.
  ops_.runResult = {1, "", "Service \"Quillon 2\" failed to uninstall with error: \"x\"\n"};
  QTest::mouseClick(Button("bUU"), Qt::LeftButton);
  // The running service is stopped before the uninstall program runs.
  EXPECT_EQ(ops_.calls, (std::vector<std::string>{"installed?", "query", "stop", "run /uninstall",
                                                  "installed?", "query"}));
  EXPECT_EQ(dialogs_->errors, std::vector<std::string>{
                                  "Service \"Quillon 2\" failed to uninstall with error: \"x\""});
  EXPECT_TRUE(Button("bUU")->isEnabled());
}

TEST_F(PropertiesTest, HelpShowsTheURLSyntax) {
  Open();
  QTest::mouseClick(Button("bHelp"), Qt::LeftButton);
  EXPECT_EQ(
      dialogs_->messages,
      std::vector<std::string>{
          "[PROTOCOL://][LOGIN:PASSWORD@] HOST [:PORT][/ROUTE][?PARAMETERS&&VARIABLES=VALUES]"});
}

TEST_F(PropertiesTest, SaveCaptionCyclesThroughTheHues) {
  TfmProperties& w = Open();
  // 254 to 255, then the counter wraps to 0, where the caption is pure red, the hue at 0.
  w.counter_ = 254;
  w.SaveColorTick();
  EXPECT_EQ(w.counter_, 255);
  w.SaveColorTick();
  EXPECT_EQ(w.counter_, 0);
  EXPECT_EQ(Button("mbOK")->palette().color(QPalette::ButtonText), QColor(255, 0, 0));
  w.SaveColorTick();
  // After one more tick the counter is 1, so the colour is the hue at 1/255.
  tRGB c = HueToColor(1 / 255.0);
  EXPECT_EQ(Button("mbOK")->palette().color(QPalette::ButtonText), QColor(c.red, c.green, c.blue));
  uint8_t before = w.counter_;
  // 150 ms is about six ticks of the 24 ms timer, enough for the counter to move without any
  // explicit call.
  QTest::qWait(150);  // the 24 ms timer runs by itself
  EXPECT_NE(w.counter_, before);
}

TEST(HueToColor, Table) {
  struct tCase {
    double x;
    tRGB rgb;
  };
  // Hues outside 0 to 1 are clamped: -0.5 gives the red of 0.0 and 7.0 the magenta of 1.0.
  const tCase cases[] = {
      {0.0, {255, 0, 0}},   {0.1, {255, 153, 0}}, {1 / 6.0, {255, 255, 0}}, {0.25, {127, 255, 0}},
      {0.4, {0, 255, 102}}, {0.5, {0, 255, 255}}, {0.6, {0, 102, 255}},     {0.75, {128, 0, 255}},
      {0.9, {255, 0, 153}}, {1.0, {255, 0, 255}}, {-0.5, {255, 0, 0}},      {7.0, {255, 0, 255}},
  };
  for (const tCase& c : cases) {
    tRGB got = HueToColor(c.x);
    EXPECT_EQ(got, c.rgb) << c.x << ": " << int(got.red) << "," << int(got.green) << ","
                          << int(got.blue);
  }
}

// Without a display, a switch that chose the window (mistyped, or not one of the program's)
// is named, with the switches that would have chosen something else.
TEST(PropertiesApp, WithoutADisplayNamesTheArgumentsAndTheSwitches) {
  // Keeps the platform and display variables, then removes them, so no display is available to the
  // window.
  const std::string saved = getenv("QT_QPA_PLATFORM") ? getenv("QT_QPA_PLATFORM") : "";
  const std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  FakeOps ops;
  testing::internal::CaptureStderr();
  // "/stauts" stands for a mistyped switch; with no display the run returns 1 and names it on
  // stderr together with the switches /status and /start.
  const int status = RunPropertiesWindow({"/stauts"}, ops);
  const std::string said = testing::internal::GetCapturedStderr();
  if (!saved.empty()) setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("/stauts"), std::string::npos) << said;
  EXPECT_NE(said.find("/status"), std::string::npos) << said;
  EXPECT_NE(said.find("/start"), std::string::npos) << said;
}

}  // namespace
}  // namespace q2

// One application for all tests, on the offscreen platform, gone before the statics are.
int main(int argc, char** argv) {
  // The platform is set before the application exists, so every window in every test is drawn
  // without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
