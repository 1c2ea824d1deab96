// The history of what was done to devices (appcore/history.h), newest
// first, in a table: when, which program, what, on which device, with which
// package or file, and how it ended.
//
// It only shows the entries it is given; the window reads the file.
#pragma once

#include "appcore/history.h"

#include <QDialog>

class QLabel;
class QTableWidget;

class CHistoryDialog : public QDialog {
    Q_OBJECT

  public:
    explicit CHistoryDialog(QWidget* parent = nullptr);

    // Fills the table from `history` (oldest first, as read) and names the
    // damaged lines that were skipped, or why the file could not be read
    // (`error`, empty when it could).
    void setHistory(const HistoryRead& history, const QString& error);

    // The controls, for tests and screenshots.
    QTableWidget* table() const { return m_pTable; }
    QLabel* note() const { return m_pNote; }

  private:
    QTableWidget* m_pTable;
    QLabel* m_pNote;
};
