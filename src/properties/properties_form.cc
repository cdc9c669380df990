/*
 * The settings window. BuildControls registers every setting in fields_, and the order of
 * registration is the order in which LoadSettings and SaveSettings read and write the "Settings"
 * section. edited_ is cleared after each load and save and checked when the window closes. The
 * buttons install, uninstall, start and stop the service through tServiceOps, and start or stop a
 * test worker in this process. Each button handler runs through Guarded, so a thrown
 * std::exception becomes an error box instead of escaping the event loop. ResetButtons refreshes
 * the button texts on activation, on the first show and after each action, and a timer cycles the
 * SAVE button's text colour.
 */
#include "properties/properties_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <stdexcept>

#include "core/log.h"
#include "platform/ini.h"
#include "platform/program_folder.h"
#include "platform/version.h"
#include "properties/hue_to_color.h"
#include "vdu/datagram.h"
#include "worker/worker_settings.h"

namespace q2 {

namespace {

// Every key is read from and written to this one section.
constexpr const char* kSection = "Settings";
// The service the host registers (host/service.h); the window only names it.
constexpr const char* kServiceName = "Quillon2Service";
// counter_ takes 256 steps per hue cycle, so at 24 ms a tick the SAVE colour goes round once in
// about 6.1 s.
constexpr int kSaveColorTickMs = 24;
constexpr int kServiceStatePauseMs = 200;
// WaitForServiceState makes one pause and then at most 100 more, about 101 × 200 ms ≈ 20 s of
// pauses, before it gives up.
constexpr int kServiceStateMaxQueries = 100;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The label of a field; a short label carries its full name as hint.
QLabel* MakeLabel(const char* text, const char* hint, QWidget* buddy) {
  auto* label = new QLabel(QString::fromUtf8(text));
  label->setBuddy(buddy);
  if (hint) {
    label->setToolTip(QString::fromUtf8(hint));
    // The hint goes on the field too, so hovering over either the label or the field shows the
    // full name.
    buddy->setToolTip(QString::fromUtf8(hint));
  }
  return label;
}

}  // namespace

TfmProperties::TfmProperties(tServiceOps& ops, tTestWorkerFactory workerFactory,
                             std::unique_ptr<tPropertiesDialogs> dialogs, QWidget* parent)
    : QDialog(parent),
      ops_(ops),
      workerFactory_(std::move(workerFactory)),
      dialogs_(std::move(dialogs)) {
  // Tests pass their own dialogs; without them the Qt ones are used, with this window as their
  // parent.
  if (!dialogs_) dialogs_ = MakeQtDialogs(this);
  setObjectName("fmProperties");
  setWindowTitle(Q("Quillon " + GetFileVersionText() + " - properties"));
  BuildControls();
  thread_.reset();
  edited_ = false;
  counter_ = 0;
  // Runs after BuildControls, because it fills the widgets that fields_ points to.
  LoadSettings();
  // The window's context ends the connection when the window goes.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    // Reacts only to activation, and not while a round is running: an error box shown by
    // ResetButtons can deactivate and reactivate the application.
    if (s != Qt::ApplicationActive || inActivation_) return;
    // A message box about a failure must not start the next activation round.
    inActivation_ = true;
    Guarded([this] { ResetButtons(); });
    inActivation_ = false;
  });
  saveTimer_ = new QTimer(this);
  saveTimer_->setInterval(kSaveColorTickMs);
  connect(saveTimer_, &QTimer::timeout, this, [this] { SaveColorTick(); });
  saveTimer_->start();
}

TfmProperties::~TfmProperties() {
  try {
    StopTestWorker();
  } catch (const std::exception&) {
  }
}

// Registers a text field with the value used when its key is absent from the file; each call
// appends to fields_ and so fixes the field's place in loading and saving.
QLineEdit* TfmProperties::AddTextField(const char* objectName, const char* key,
                                       std::string windowDefault) {
  auto* edit = new QLineEdit;
  edit->setObjectName(objectName);
  connect(edit, &QLineEdit::textChanged, this, [this, edit](const QString& text) {
    // A value is one line of the settings file, but a line edit takes pasted line breaks
    // (a URL wrapped in a mail): written as they are, the text after a break would become
    // a key or a section of its own. They are dropped as they come in.
    if (text.contains('\n') || text.contains('\r')) {
      QString oneLine = text;
      oneLine.remove('\r');
      oneLine.remove('\n');
      edit->setText(oneLine);  // comes back here once more, without line breaks
      return;
    }
    FieldChanged();
  });
  // A text field fills kind, key, default and edit, and leaves the check pointer empty.
  fields_.push_back({tKind::kText, key, std::move(windowDefault), edit});
  return edit;
}

QCheckBox* TfmProperties::AddCheckField(const char* objectName, const char* text, const char* key) {
  auto* check = new QCheckBox(QString::fromUtf8(text));
  check->setObjectName(objectName);
  connect(check, &QCheckBox::clicked, this, [this] { FieldChanged(); });
  // A check field has no line edit; its widget goes into the check member.
  fields_.push_back({tKind::kCheck, key, "", nullptr, check});
  return check;
}

void TfmProperties::BuildControls() {
  const std::string exe = ProgramFolder();
  auto* left = new QGridLayout;
  auto* right = new QGridLayout;
  int leftRow = 0, rightRow = 0;
  // Puts a row into the left grid: the label in column 0, the field in column 1 and an optional
  // extra button in column 2.
  auto addLeft = [&](const char* label, const char* hint, QWidget* field, QWidget* extra) {
    left->addWidget(MakeLabel(label, hint, field), leftRow, 0);
    left->addWidget(field, leftRow, 1);
    if (extra) left->addWidget(extra, leftRow, 2);
    ++leftRow;
  };
  auto addRight = [&](const char* label, const char* hint, QWidget* field, QWidget* extra) {
    right->addWidget(MakeLabel(label, hint, field), rightRow, 0);
    right->addWidget(field, rightRow, 1);
    if (extra) right->addWidget(extra, rightRow, 2);
    ++rightRow;
  };
  // The "..." buttons choose, from top to bottom, LogDir, CMDDir, XMLDir, EQDir, UnpDir
  // and ResultDir.
  auto chooser = [this](QLineEdit* edit) {
    auto* button = new QPushButton("...");
    // The name follows the edit's name, for example "bChoose_eLogDir".
    button->setObjectName("bChoose_" + edit->objectName());
    button->setAutoDefault(false);
    button->setFixedWidth(28);
    connect(button, &QPushButton::clicked, this,
            [this, edit] { Guarded([this, edit] { ChooseAFile(edit); }); });
    return button;
  };

  // Table order: this is the order of LoadSettings and SaveSettings.
  QLineEdit* e;
  e = AddTextField("eLogDir", "LogDir", exe + "LOGS/");
  addLeft("Log Dir", nullptr, e, chooser(e));
  e = AddTextField("eCMDDir", "CMDDir", exe + "commands/");
  addLeft("CMD Dir", nullptr, e, chooser(e));
  e = AddTextField("eXMLDir", "XMLDir", exe + "orders/");
  addLeft("XML Dir", nullptr, e, chooser(e));
  e = AddTextField("eEQDir", "EQDir", exe + "EQ/");
  addLeft("EQ Dir", nullptr, e, chooser(e));
  e = AddTextField("eUnpDir", "UnpDir", exe + "Unpaid/");
  addLeft("Unpaid Dir", nullptr, e, chooser(e));
  e = AddTextField("eResultDir", "ResultDir", exe + "result/");
  addLeft("Result Dir", nullptr, e, chooser(e));
  addLeft("VDU Id", nullptr, AddTextField("eVDUID", "VDUID", "0"), nullptr);
  addLeft("Unit", nullptr, AddTextField("eUnit", "Unit", "0"), nullptr);
  addLeft("VDU Unit", nullptr, AddTextField("eVDUUnit", "VDUUnit", "0"), nullptr);
  addLeft("VDU Waiter", nullptr, AddTextField("eVDUWaiter", "VDUWaiter", ""), nullptr);
  addLeft("Dlv. Waiter", "Delivery Waiter", AddTextField("eDelivWaiter", "DelivWaiter", ""),
          nullptr);
  addLeft("Offline Waiter", nullptr, AddTextField("eOfflineWaiter", "OfflineWaiter", ""), nullptr);

  auto* help = new QPushButton("?");
  help->setObjectName("bHelp");
  help->setAutoDefault(false);
  help->setFixedWidth(28);
  connect(help, &QPushButton::clicked, this, [this] { Guarded([this] { HelpClick(); }); });
  // The "?" beside this field shows kURLSyntaxText.
  addRight("XML Interface", nullptr, AddTextField("eCashIP", "XMLInterface", "127.0.0.1:20200"),
           help);

  chbHTTP_ = new QRadioButton("HTTP Interface");
  chbHTTP_->setObjectName("chbHTTP");
  chbDLL_ = new QRadioButton("TCP Interface");
  chbDLL_->setObjectName("chbDLL");
  // TCP starts checked, so the two buttons have a selection even before LoadSettings runs.
  chbDLL_->setChecked(true);
  connect(chbHTTP_, &QRadioButton::clicked, this, [this] { FieldChanged(); });
  connect(chbDLL_, &QRadioButton::clicked, this, [this] { FieldChanged(); });
  // The pair of buttons is a single field with no edit; it is loaded and saved through chbHTTP_
  // and chbDLL_.
  fields_.push_back({tKind::kSource, "XMLSource", "", nullptr});
  auto* sources = new QHBoxLayout;
  sources->addWidget(chbHTTP_);
  sources->addWidget(chbDLL_);
  sources->addStretch();
  right->addLayout(sources, rightRow++, 1, 1, 2);

  auto* heading = new QLabel("Status response URLs");
  heading->setObjectName("lStatusURLs");
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  right->addWidget(heading, rightRow++, 0, 1, 3);
  addRight("Orders URL", nullptr, AddTextField("eOrdersURL", "OrdersURL", ""), nullptr);
  addRight("Checks URL", nullptr, AddTextField("eChecksURL", "ChecksURL", ""), nullptr);
  addRight("Cancels URL", nullptr, AddTextField("eCancelsURL", "CancelsURL", ""), nullptr);
  addRight("Ping URL", nullptr, AddTextField("ePingURL", "PingURL", ""), nullptr);
  addRight("XML FTP", nullptr, AddTextField("eXMLFTP", "XMLFTP", ""), nullptr);
  addRight("CMD FTP", nullptr, AddTextField("eCMDFTP", "CMDFTP", ""), nullptr);

  // The numbers, in two columns below.
  auto* numbers = new QGridLayout;
  int numberIndex = 0;
  auto addNumber = [&](const char* label, const char* hint, QWidget* field) {
    // Three label and field pairs per row: the fifth field (index 4) goes to row 1, with its label
    // in column 2 and the field in column 3.
    int row = numberIndex / 3, column = (numberIndex % 3) * 2;
    numbers->addWidget(MakeLabel(label, hint, field), row, column);
    numbers->addWidget(field, row, column + 1);
    ++numberIndex;
  };
  addNumber("Table Code", nullptr, AddTextField("eTableCode", "TableCode", "0"));
  addNumber("Del.R.Code", "Delete Reason Code", AddTextField("eDelRCode", "DelRCode", "0"));
  addNumber("MsgTTL, s", nullptr, AddTextField("eMsgTTL", "MsgTTL", "3"));
  addNumber("View Wait, s", nullptr, AddTextField("eViewWait", "ViewWait", "3"));
  cbEQType_ = new QComboBox;
  cbEQType_->setObjectName("cbEQType");
  // The item index is what is stored: English is 0, Russian 1 and Numeric 2, which is also the
  // default when the key is absent.
  cbEQType_->addItems({"English", "Russian", "Numeric"});
  connect(cbEQType_, &QComboBox::currentIndexChanged, this, [this] { FieldChanged(); });
  fields_.push_back({tKind::kEQType, "EQType", "", nullptr});
  addNumber("EQ Type", nullptr, cbEQType_);
  addNumber("Interval (sec)", nullptr, AddTextField("eInterval", "Interval", "5"));
  addNumber("after error", nullptr, AddTextField("eErrorInterval", "ErrorInterval", "60"));
  addNumber("Dep.R.Id", "Deposit Reason Id",
            AddTextField("eDepReason", "DepositReason", "1026957"));
  addNumber("T.A.Maket Id", "TakeAway Receipt Maket ID",
            AddTextField("eTAMaketID", "TakeAwayReceiptMaketIdent", "0"));
  addNumber("Dlv.Mkt.Id", "Delivery Receipt Maket ID",
            AddTextField("eDlvMaketID", "DeliveryReceiptMaketIdent", "0"));
  addNumber("Log Level", nullptr, AddTextField("eLogLevel", "LogLevel", "0"));
  QWidget* more = BuildMoreSettings();

  auto* note = new QLabel("Hint: hover over shorted names");
  note->setObjectName("lHint");
  note->setToolTip("... to see the full version of it");
  bUU_ = new QPushButton("INSTALL");
  bUU_->setObjectName("bUU");
  bSS_ = new QPushButton("START");
  bSS_->setObjectName("bSS");
  bTEST_ = new QPushButton("START TEST");
  bTEST_->setObjectName("bTEST");
  // Shown only when LogLevel() is above 1; ResetButtons checks this again at every refresh.
  bTEST_->setVisible(LogLevel() > 1);
  mbOK_ = new QPushButton(QString::fromUtf8("\u2666 SAVE"));
  mbOK_->setObjectName("mbOK");
  for (QPushButton* b : {bUU_, bSS_, bTEST_}) b->setAutoDefault(false);
  // The other buttons are not auto-default, so Enter in a field triggers SAVE only.
  mbOK_->setDefault(true);
  connect(bUU_, &QPushButton::clicked, this, [this] { Guarded([this] { bUUClick(); }); });
  connect(bSS_, &QPushButton::clicked, this, [this] { Guarded([this] { bSSClick(); }); });
  connect(bTEST_, &QPushButton::clicked, this, [this] { Guarded([this] { bTESTClick(); }); });
  connect(mbOK_, &QPushButton::clicked, this, [this] { Guarded([this] { mbOKClick(); }); });

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(note);
  bottom->addStretch();
  bottom->addWidget(bUU_);
  bottom->addWidget(bSS_);
  bottom->addWidget(bTEST_);
  bottom->addWidget(mbOK_);

  auto* columns = new QHBoxLayout;
  columns->addLayout(left, 1);
  columns->addSpacing(16);
  auto* rightColumn = new QVBoxLayout;
  rightColumn->addLayout(right);
  rightColumn->addStretch();
  columns->addLayout(rightColumn, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(columns);
  all->addSpacing(8);
  all->addLayout(numbers);
  all->addSpacing(8);
  all->addWidget(more);
  all->addSpacing(8);
  all->addLayout(bottom);
  // The width is fixed at 860, and the height is what the layout asks for.
  resize(860, sizeHint().height());
}

QWidget* TfmProperties::BuildMoreSettings() {
  auto* group = new QGroupBox("More settings");
  group->setObjectName("gbMore");
  auto* left = new QGridLayout;
  auto* right = new QGridLayout;
  int leftRow = 0, rightRow = 0;
  auto addTo = [](QGridLayout* grid, int& row, const char* label, const char* hint, QWidget* field,
                  QWidget* extra) {
    grid->addWidget(MakeLabel(label, hint, field), row, 0);
    grid->addWidget(field, row, 1);
    if (extra) grid->addWidget(extra, row, 2);
    ++row;
  };
  // forWriting picks the save dialog, for a file the service will create, instead of the open
  // dialog.
  auto fileChooser = [this](QLineEdit* edit, bool forWriting) {
    auto* button = new QPushButton("...");
    button->setObjectName("bChoose_" + edit->objectName());
    button->setAutoDefault(false);
    button->setFixedWidth(28);
    connect(button, &QPushButton::clicked, this, [this, edit, forWriting] {
      Guarded([this, edit, forWriting] { ChooseAFileName(edit, forWriting); });
    });
    return button;
  };
  auto hinted = [](QCheckBox* check, const char* hint) {
    check->setToolTip(QString::fromUtf8(hint));
    return check;
  };

  // Created in load and save order; the defaults are what the readers take for an absent
  // key, so that saving an untouched window changes nothing for the service.
  addTo(left, leftRow, "VDU Address",
        "Kitchen display address (VDUAddress): IPv4 address[:port], port 11900 when left out",
        AddTextField("eVDUAddress", "VDUAddress", kVDUDefaultAddress), nullptr);
  addTo(left, leftRow, "Code Page",
        "ANSI Code Page (AnsiCodePage): the Windows code page of 8-bit texts, for example "
        "1251; 0: from the locale's language",
        AddTextField("eAnsiCodePage", "AnsiCodePage", "0"), nullptr);
  QLineEdit* e = AddTextField("eCACertFile", "CACertFile", "");
  addTo(left, leftRow, "CA Cert File",
        "CA Certificate File (CACertFile): a PEM bundle trusted for HTTPS besides the system's "
        "certificates; empty: the system's only",
        e, fileChooser(e, false));
  // Created here so that its place in loading and saving comes after CACertFile, although the box
  // is placed later in the checks row.
  QCheckBox* watch = hinted(AddCheckField("chbWatchFolders", "Watch Folders", "WatchFolders"),
                            "Watch Folders (WatchFolders): take a new order or command file as "
                            "soon as it is written or moved in, not only at the next poll");
  // Registered between Watch Folders and Metrics File, and loaded and saved in that position,
  // although it sits in the right column.
  addTo(right, rightRow, "Post Retry",
        "Post Retry (PostRetry): how many times a failed status post is retried from the "
        "outbox; 0: it is dropped",
        AddTextField("ePostRetry", "PostRetry", "0"), nullptr);
  e = AddTextField("eMetricsFile", "MetricsFile", "");
  addTo(left, leftRow, "Metrics File",
        "Metrics File (MetricsFile): rewritten after every iteration in the Prometheus text "
        "format, for node_exporter's textfile collector; empty: none",
        e, fileChooser(e, true));
  QCheckBox* toStderr =
      hinted(AddCheckField("chbLogToStderr", "Log to stderr", "LogToStderr"),
             "Log to stderr (LogToStderr): every log line also goes to standard error (under "
             "systemd it does anyway)");
  addTo(right, rightRow, "Keep Days",
        "Keep Days (KeepDays): once a day, daily logs, handled orders, unpaid copies, dead "
        "posts, EQ files, order dumps and temporary files left by a crash older than this many "
        "days are deleted; 0: everything is kept",
        AddTextField("eKeepDays", "KeepDays", "0"), nullptr);
  addTo(right, rightRow, "Max File, KiB",
        "Max File Size, KiB (MaxFileSizeKB): a larger order or command file is set aside "
        "unread into its failed folder",
        AddTextField("eMaxFileSizeKB", "MaxFileSizeKB", std::to_string(kDefaultMaxFileSizeKB)),
        nullptr);

  auto* checks = new QHBoxLayout;
  checks->addWidget(watch);
  checks->addWidget(toStderr);
  checks->addStretch();
  // The two check boxes share one row under the right column's fields, spanning columns 1 and 2.
  right->addLayout(checks, rightRow++, 1, 1, 2);

  auto* columns = new QHBoxLayout(group);
  columns->addLayout(left, 1);
  columns->addSpacing(16);
  auto* rightColumn = new QVBoxLayout;
  rightColumn->addLayout(right);
  rightColumn->addStretch();
  columns->addLayout(rightColumn, 1);
  return group;
}

void TfmProperties::LoadSettings() {
  tIniFile ini(SettingsFilePath());
  for (const tField& f : fields_) {
    switch (f.kind) {
      case tKind::kText:
        // An absent key gives the field's default.
        f.edit->setText(Q(ini.ReadString(kSection, f.key, f.windowDefault)));
        break;
      case tKind::kSource:
        // 0 is HTTP; 1 and every other value leave TCP selected.
        if (ini.ReadInteger(kSection, f.key, 1) == 0) {
          chbHTTP_->setChecked(true);
        } else {
          chbDLL_->setChecked(true);
        }
        break;
      case tKind::kEQType: {
        int index = ini.ReadInteger(kSection, f.key, 2);
        // An index outside the items, for example 5 or -1, leaves the combo box with no item
        // selected.
        cbEQType_->setCurrentIndex(index >= 0 && index < cbEQType_->count() ? index : -1);
        break;
      }
      case tKind::kCheck:
        // Only exactly 1 checks the box; 2 or any other text leaves it clear.
        f.check->setChecked(ini.ReadInteger(kSection, f.key, 0) == 1);
        break;
    }
  }
  // The setText calls above emit textChanged, which runs FieldChanged; edited_ is cleared only
  // after all of them.
  edited_ = false;
  // Shown as they are, the defaults would pass for the file's settings.
  const std::string unreadable = ini.Unreadable();
  if (!unreadable.empty()) {
    dialogs_->ShowError("The settings file " + ini.FileName() + " cannot be read (" + unreadable +
                        "). The window shows its defaults, and saving will not replace the file.");
  }
}

void TfmProperties::SaveSettings() {
  // One replacement of the file for the whole save: a service started meanwhile reads the
  // old settings or the new ones, never a part of each.
  std::vector<std::pair<std::string, std::string>> values;
  for (const tField& f : fields_) {
    switch (f.kind) {
      case tKind::kText:
        // Texts are written as the line edit holds them; their line breaks were already removed as
        // they were typed or pasted.
        values.emplace_back(f.key, f.edit->text().toStdString());
        break;
      case tKind::kSource:
        values.emplace_back(f.key, chbHTTP_->isChecked() ? "0" : "1");
        break;
      case tKind::kEQType:
        values.emplace_back(f.key, std::to_string(cbEQType_->currentIndex()));
        break;
      case tKind::kCheck:
        values.emplace_back(f.key, f.check->isChecked() ? "1" : "0");
        break;
    }
  }
  tIniFile(SettingsFilePath()).WriteStrings(kSection, values);
  // Reached only when WriteStrings returned; if it throws, edited_ stays as it was and the close
  // question still comes.
  edited_ = false;
}

void TfmProperties::ResetButtons() {
  // Installed: the button offers Uninstall, and Start or Stop by the current state. Not installed:
  // Install, with Start disabled.
  if (ops_.ServiceInstalled(kServiceName)) {
    bUU_->setText("Uninstall");
    bSS_->setEnabled(true);
    // Any state other than running, including a pending start or stop, shows "Start".
    bool running = ops_.QueryServiceState(kServiceName).currentState == kServiceRunning;
    bSS_->setText(running ? "Stop" : "Start");
  } else {
    bUU_->setText("Install");
    bSS_->setText("Start");
    bSS_->setEnabled(false);
  }
  bTEST_->setVisible(LogLevel() > 1);
  // The label follows whether a test worker is held.
  bTEST_->setText(thread_ ? "STOP TEST" : "START TEST");
}

uint32_t TfmProperties::WaitForServiceState(bool stop) {
  // A stop waits for Stopped. A start waits for Running, or for Stopped when the start failed.
  auto isEnd = [stop](uint32_t s) {
    return s == kServiceStopped || (!stop && s == kServiceRunning);
  };
  ops_.Pause(kServiceStatePauseMs);
  uint32_t state = ops_.QueryServiceState(kServiceName).currentState;
  int queries = 0;
  while (!isEnd(state)) {
    // The query counter starts after the first query, so the limit allows 101 queries in all.
    if (queries >= kServiceStateMaxQueries) throw std::runtime_error("Process taking too long");
    ops_.Pause(kServiceStatePauseMs);
    state = ops_.QueryServiceState(kServiceName).currentState;
    ++queries;
  }
  // Handles the events that queued during the pauses before the caller refreshes the buttons.
  QCoreApplication::processEvents();
  return state;
}

void TfmProperties::ChooseAFile(QLineEdit* edit) {
  std::optional<std::string> folder =
      dialogs_->ChooseFolder("Chose a folder", edit->text().toStdString());
  // A cancelled or empty choice leaves the field as it was.
  if (folder && !folder->empty()) edit->setText(Q(IncludeTrailingDelimiter(*folder)));
}

void TfmProperties::ChooseAFileName(QLineEdit* edit, bool forWriting) {
  std::optional<std::string> file =
      dialogs_->ChooseFile("Choose a file", edit->text().toStdString(), forWriting);
  if (file && !file->empty()) edit->setText(Q(*file));
}

void TfmProperties::RunProgramWithSwitch(const std::string& parameters) {
  // The program reports on its output; the window shows that in a message box.
  bUU_->setEnabled(false);
  // Start may already be disabled when the service is not installed, so its state is restored
  // afterwards instead of being enabled outright.
  bool ssEnabled = bSS_->isEnabled();
  bSS_->setEnabled(false);
  tProgramResult result;
  try {
    result =
        ops_.RunAndWait(ExecutablePath(), parameters, [] { QCoreApplication::processEvents(); });
  } catch (...) {
    bUU_->setEnabled(true);
    bSS_->setEnabled(ssEnabled);
    // Both buttons are restored first; the exception then reaches Guarded, which shows it.
    throw;
  }
  bUU_->setEnabled(true);
  bSS_->setEnabled(ssEnabled);
  std::string text = result.out + result.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (result.exitStatus != 0) {
    if (text.empty()) {
      // A failure without any output still gets a text, for example "<program> /install ended with
      // status 3".
      text = ExecutableName() + " " + parameters + " ended with status " +
             std::to_string(result.exitStatus);
    }
    dialogs_->ShowError(text);
  } else if (!text.empty()) {
    dialogs_->ShowMessage(text);
  }
}

void TfmProperties::bUUClick() {
  if (ops_.ServiceInstalled(kServiceName)) {
    if (ops_.QueryServiceState(kServiceName).currentState != kServiceStopped) {
      // A service that is not stopped is asked to stop before /uninstall runs; this call does not
      // wait for the stop to finish.
      ops_.ControlTheService(kServiceName, true);
    }
    RunProgramWithSwitch("/uninstall");
  } else {
    RunProgramWithSwitch("/install");
  }
  ResetButtons();
}

void TfmProperties::bSSClick() {
  try {
    if (ops_.QueryServiceState(kServiceName).currentState == kServiceStopped) {
      // The settings are saved before the start, so the service reads what the window shows.
      SaveSettings();
      ops_.ControlTheService(kServiceName, false);
      // A state of Stopped after the wait means the start failed.
      if (WaitForServiceState(false) == kServiceStopped) {
        throw std::runtime_error("Service didn't start");
      }
    } else {
      ops_.ControlTheService(kServiceName, true);
      WaitForServiceState(true);
    }
  } catch (...) {
    try {
      // A failure while refreshing is swallowed, so the original exception is the one rethrown to
      // Guarded.
      ResetButtons();
    } catch (const std::exception&) {
    }
    throw;
  }
  ResetButtons();
}

void TfmProperties::StopTestWorker() {
  if (!thread_) return;
  // Asks the worker to end, wakes it so that it sees the request, and waits for it; only then is
  // the worker released.
  thread_->RequestTerminate();
  thread_->Signal();
  thread_->WaitFor();
  thread_.reset();
}

void TfmProperties::bTESTClick() {
  if (thread_) {
    StopTestWorker();
  } else {
    SaveSettings();
    // The worker becomes thread_ only after LoadSettings has returned. If LoadSettings throws, the
    // local pointer ends the worker and thread_ stays empty.
    std::unique_ptr<TVDUThread> worker = workerFactory_();
    worker->LoadSettings();  // on failure the worker is ended by its destructor
    worker->Signal();
    thread_ = std::move(worker);
  }
  ResetButtons();
}

void TfmProperties::mbOKClick() {
  SaveSettings();
  close();
}

void TfmProperties::HelpClick() { dialogs_->ShowMessage(kURLSyntaxText); }

void TfmProperties::SaveColorTick() {
  // counter_ wraps from 255 to 0, and the hue is counter_ / 255: 128 gives about 0.502.
  counter_ = counter_ == 255 ? 0 : static_cast<uint8_t>(counter_ + 1);
  tRGB c = HueToColor(counter_ / 255.0);
  QPalette palette = mbOK_->palette();
  palette.setColor(QPalette::ButtonText, QColor(c.red, c.green, c.blue));
  mbOK_->setPalette(palette);
}

void TfmProperties::closeEvent(QCloseEvent* event) {
  if (edited_) {
    switch (dialogs_->AskYesNoCancel("Save Settings?")) {
      case tAnswer::kCancel:
        // Cancel keeps the window open with its edits.
        event->ignore();
        return;
      case tAnswer::kYes:
        try {
          SaveSettings();
        } catch (const std::exception& e) {
          // Closing now would lose the changes.
          dialogs_->ShowError(e.what());
          // The window stays open, so the edits are not lost.
          event->ignore();
          return;
        }
        break;
      case tAnswer::kNo:
        break;
    }
  }
  event->accept();
}

// Escape and the title bar's close go through closeEvent, so the save question is asked for them
// too.
void TfmProperties::reject() { close(); }

void TfmProperties::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Without a window manager the application may never be activated: bring the buttons
  // up to date once anyway.
  if (!shownOnce_) {
    shownOnce_ = true;
    // A zero delay runs the refresh from the event loop, after the show has been handled.
    QTimer::singleShot(0, this, [this] { Guarded([this] { ResetButtons(); }); });
  }
}

// Only std::exception is caught; any other thrown type passes on to the caller.
void TfmProperties::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    dialogs_->ShowError(e.what());
  }
}

}  // namespace q2
