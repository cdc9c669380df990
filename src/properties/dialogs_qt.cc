// The window's questions as Qt message boxes and the directory and file dialogs.
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>

#include "properties/dialogs.h"

namespace q2 {

namespace {

// Shows each question as a static, modal Qt dialog over parent_, titled with the application's
// name; parent_ is kept as a plain pointer and is not owned.
class tQtDialogs final : public tPropertiesDialogs {
 public:
  explicit tQtDialogs(QWidget* parent) : parent_(parent) {}

  tAnswer AskYesNoCancel(const std::string& text) override {
    // Yes is the default button. Any result other than Yes or No, such as Escape or closing the
    // box, becomes kCancel.
    auto answer = QMessageBox::question(parent_, Title(), QString::fromStdString(text),
                                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                        QMessageBox::Yes);
    if (answer == QMessageBox::Yes) return tAnswer::kYes;
    if (answer == QMessageBox::No) return tAnswer::kNo;
    return tAnswer::kCancel;
  }

  void ShowMessage(const std::string& text) override {
    QMessageBox::information(parent_, Title(), QString::fromStdString(text));
  }

  void ShowError(const std::string& text) override {
    QMessageBox::critical(parent_, Title(), QString::fromStdString(text));
  }

  std::optional<std::string> ChooseFolder(const std::string& title,
                                          const std::string& initialFolder) override {
    QString folder = QFileDialog::getExistingDirectory(parent_, QString::fromStdString(title),
                                                       QString::fromStdString(initialFolder));
    // Qt returns an empty string when the dialog is cancelled, so a returned folder is never
    // empty.
    if (folder.isEmpty()) return std::nullopt;
    return folder.toStdString();
  }

  std::optional<std::string> ChooseFile(const std::string& title, const std::string& initialFile,
                                        bool forWriting) override {
    QString caption = QString::fromStdString(title), initial = QString::fromStdString(initialFile);
    // Choosing a file to write only names it: nothing is replaced, so no overwrite question.
    QString file = forWriting
                       ? QFileDialog::getSaveFileName(parent_, caption, initial, QString(), nullptr,
                                                      QFileDialog::DontConfirmOverwrite)
                       : QFileDialog::getOpenFileName(parent_, caption, initial);
    // As for folders, an empty name from Qt means the dialog was cancelled.
    if (file.isEmpty()) return std::nullopt;
    return file.toStdString();
  }

 private:
  // Read at every dialog, so the title follows whatever name the application set before the dialog
  // opened.
  static QString Title() { return QCoreApplication::applicationName(); }
  QWidget* parent_;
};

}  // namespace

// The dialogs keep parent only as a pointer, so the returned object must not outlive that widget.
std::unique_ptr<tPropertiesDialogs> MakeQtDialogs(QWidget* parent) {
  return std::make_unique<tQtDialogs>(parent);
}

}  // namespace q2
