// The one place where the window asks the user something: message boxes and
// file dialogs. Tests put their own in (answering at once and recording what
// was shown); the logic around them stays the same.
#pragma once

#include <QString>

class QDialog;
class QWidget;

class UiSeam {
  public:
    enum Icon { NoIcon, Information, Error, Question };
    // One box: its text as the tool words it, and what we add under it.
    struct BoxRequest {
        QString text;
        QString caption; // empty: the application's title ("Update")
        Icon icon = NoIcon;
        bool yesNo = false;     // Yes and No buttons instead of OK
        bool defaultNo = false; // with yesNo: Enter answers No
        // Shown under the text without a click (the cause of a failure,
        // what to do next); empty for none.
        QString informative;
    };
    virtual ~UiSeam() = default;
    // A modal box; returns true for OK/Yes.
    virtual bool messageBox(QWidget* parent, const BoxRequest& box);
    bool messageBox(QWidget* parent, const QString& text, const QString& caption, Icon icon,
                    bool yesNo) {
        return messageBox(parent, BoxRequest{text, caption, icon, yesNo, false, QString()});
    }
    // The path chosen, or empty when cancelled. `filters` as QFileDialog takes them.
    virtual QString openFileName(QWidget* parent, const QString& filters);
    virtual QString saveFileName(QWidget* parent, const QString& filters,
                                 const QString& defaultSuffix);
    // The About box: the window's icon, `text` and one `ok` button.
    virtual void about(QWidget* parent, const QString& caption, const QString& text,
                       const QString& ok);
    // Runs one of our dialogs modally; returns QDialog::Accepted or Rejected.
    // Tests drive the dialog here and then press its buttons.
    virtual int execDialog(QDialog* dialog);
};
