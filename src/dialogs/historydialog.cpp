#include "dialogs/historydialog.h"

#include <QColor>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace {

const char* const kColumns[] = {"Time",   "Program", "Action",  "Device", "Package or file",
                                "Result", "Cause",   "Duration"};

QString deviceText(const HistoryDevice& d) {
    if (!d.present)
        return QString();
    QString board = d.board.empty() ? QString("(no board)") : QString::fromStdString(d.board);
    return QString("%1, %2 MiB").arg(board).arg(d.flashSize / (1024.0 * 1024.0), 0, 'g', 3);
}

QString packageText(const HistoryEntry& e) {
    if (e.package.present) {
        QString name = QString::fromStdString(e.package.path).section('/', -1);
        return e.package.title.empty()
                   ? name
                   : name + " (" + QString::fromStdString(e.package.title) + ")";
    }
    return QString::fromStdString(e.file).section('/', -1);
}

QString durationText(uint64_t ms) {
    if (ms < 1000)
        return QString("%1 ms").arg(ms);
    if (ms < 60000)
        return QString("%1 s").arg(ms / 1000.0, 0, 'f', 1);
    return QString("%1 min %2 s").arg(ms / 60000).arg((ms / 1000) % 60);
}

} // namespace

CHistoryDialog::CHistoryDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("History");
    auto* layout = new QVBoxLayout(this);
    m_pTable = new QTableWidget(0, (int)std::size(kColumns), this);
    m_pTable->setObjectName("history");
    for (int c = 0; c < (int)std::size(kColumns); ++c)
        m_pTable->setHorizontalHeaderItem(c, new QTableWidgetItem(kColumns[c]));
    m_pTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_pTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pTable->verticalHeader()->hide();
    m_pTable->horizontalHeader()->setStretchLastSection(false);
    layout->addWidget(m_pTable);
    m_pNote = new QLabel(this);
    m_pNote->setObjectName("note");
    m_pNote->setWordWrap(true);
    layout->addWidget(m_pNote);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(900, 420);
}

void CHistoryDialog::setHistory(const HistoryRead& history, const QString& error) {
    const auto& entries = history.entries;
    m_pTable->setRowCount((int)entries.size());
    for (int row = 0; row < (int)entries.size(); ++row) {
        // Newest first: what was done last is what one looks for.
        const HistoryEntry& e = entries[entries.size() - 1 - (size_t)row];
        QString result = QString::fromStdString(e.result.text);
        if (!e.result.success && result.isEmpty())
            result = "failed";
        const QString cells[] = {QString::fromStdString(e.time).replace('T', ' '),
                                 QString::fromStdString(e.program),
                                 QString::fromStdString(e.action),
                                 deviceText(e.device),
                                 packageText(e),
                                 result,
                                 QString::fromStdString(e.result.cause),
                                 durationText(e.durationMs)};
        for (int c = 0; c < (int)std::size(cells); ++c) {
            auto* item = new QTableWidgetItem(cells[c]);
            if (c == 4 && e.package.present)
                item->setToolTip(
                    QString::fromStdString(e.package.path + "\nSHA-256 " + e.package.sha256));
            else
                item->setToolTip(cells[c]);
            if (c == 5 && !e.result.success)
                item->setForeground(QColor(0xB0, 0x00, 0x20));
            m_pTable->setItem(row, c, item);
        }
    }
    m_pTable->resizeColumnsToContents();
    // Long titles and causes are elided; their cells' tips hold them whole.
    for (int c = 0; c < m_pTable->columnCount(); ++c)
        m_pTable->setColumnWidth(c, std::min(m_pTable->columnWidth(c), 220));
    QStringList notes;
    if (!error.isEmpty())
        notes << error;
    else if (entries.empty())
        notes << "Nothing has been done to a device yet.";
    for (const std::string& w : history.warnings)
        notes << QString::fromStdString(w);
    QString path = QString::fromStdString(ZK_History_path());
    if (!path.isEmpty())
        notes << "Kept in " + path;
    m_pNote->setText(notes.join('\n'));
}
