// The seam the window tests put in place of the message boxes, file dialogs
// and modal dialogs: it records every box and answers at once, and drives
// our own dialogs through a test's function.
#pragma once

#include "widgets/uiseam.h"

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>

struct Box {
    QString text, caption;
    UiSeam::Icon icon;
    QString informative;
    bool defaultNo = false;
};

class RecordingSeam : public UiSeam {
  public:
    QList<Box> boxes;
    bool answerYes = true; // the answer to a Yes/No question
    QString openAnswer, saveAnswer;
    int saves = 0;
    int dialogs = 0;
    // Drives a modal dialog and returns its result; none: it is cancelled.
    std::function<int(QDialog*)> drive;

    using UiSeam::messageBox;
    bool messageBox(QWidget*, const BoxRequest& box) override {
        boxes.append({box.text, box.caption, box.icon, box.informative, box.defaultNo});
        return !box.yesNo || answerYes;
    }
    QString openFileName(QWidget*, const QString&) override { return openAnswer; }
    QString saveFileName(QWidget*, const QString&, const QString&) override {
        ++saves;
        return saveAnswer;
    }
    void about(QWidget*, const QString& caption, const QString& text, const QString& ok) override {
        boxes.append({text + "|" + ok, caption, Information, QString(), false});
    }
    int execDialog(QDialog* dialog) override {
        ++dialogs;
        return drive ? drive(dialog) : QDialog::Rejected;
    }
};
