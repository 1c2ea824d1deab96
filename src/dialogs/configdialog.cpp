// The core headers come before Qt's, whose keywords (slots) they use as names.
#include "appcore/update.h"
#include "support/identity.h"
#include "widgets/dialogunits.h"
#include "widgets/uiseam.h"

#include "dialogs/configdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>

namespace {

// Everything below the band columns starts here (dialog units); band boxes
// that reach further push it down, so that no band box is hidden.
constexpr int kLowerTop = 134;

} // namespace

void CConfigDialog::place(QWidget* w, int id, int x, int y, int wd, int ht) {
    DialogUnits du(font());
    w->setObjectName(QString::number(id));
    w->setGeometry(du.rect(x, y, wd, ht));
    w->setProperty("templateRect", du.rect(x, y, wd, ht));
}

CConfigDialog::CConfigDialog(UiSeam* seam, QWidget* parent, const char* brand)
    : QDialog(parent), m_pSeam(seam), m_brand(brand) {
    setObjectName("141");
    QFont font = QApplication::font();
    font.setPointSize(8);
    setFont(font);
    DialogUnits du(font);
    m_baseHeight = du.y(219);
    setFixedSize(du.x(405), m_baseHeight);
    setModal(true);

    // Band columns: templates only, hidden at start.
    m_pColumn1 = new QCheckBox("X频段", this);
    place(m_pColumn1, 1013, 8, 10, 100, 10);
    m_pColumn2 = new QCheckBox("K1", this);
    place(m_pColumn2, 1014, 110, 10, 100, 10);

    m_pZoneLabel = new QLabel("时区 -12~13", this);
    place(m_pZoneLabel, 1026, 212, 12, 80, 10);
    // Only the listed zones can be chosen: a typed one would wrap in its byte.
    m_pZone = new QComboBox(this);
    for (int z = -12; z <= 13; ++z)
        m_pZone->addItem(QString::number(z));
    place(m_pZone, 1055, 330, 9, 60, 14);

    m_pDayLabel = new QLabel("白天亮度开始时间 3~10", this);
    place(m_pDayLabel, 1027, 212, 32, 116, 10);
    m_pDay = new QLineEdit(this);
    place(m_pDay, 1028, 330, 30, 60, 13);
    m_pNightLabel = new QLabel("白天亮度结束 15~23", this);
    place(m_pNightLabel, 1029, 212, 51, 116, 10);
    m_pNight = new QLineEdit(this);
    place(m_pNight, 1030, 330, 49, 60, 13);

    m_pClock12 = new QCheckBox("12小时制", this);
    place(m_pClock12, 1033, 212, 70, 160, 10);
    m_pClock12->hide();
    m_pFrequency = new QCheckBox("SHOW_NUMBER", this);
    place(m_pFrequency, 1034, 212, 86, 160, 10);
    m_pMiles = new QCheckBox("是否为英里模式", this);
    place(m_pMiles, 1035, 212, 102, 160, 10);
    m_pMiles->hide();

    m_pCompanyLabel = new QLabel("Company", this);
    place(m_pCompanyLabel, 1046, 10, 141, 40, 10);
    m_pCompany = new QComboBox(this);
    place(m_pCompany, 1043, 52, 138, 130, 14);
    m_pApnLabel = new QLabel("APN", this);
    place(m_pApnLabel, 1053, 200, 141, 30, 10);
    m_pApn = new QLineEdit(this);
    place(m_pApn, 1054, 232, 138, 160, 13);
    m_pUserLabel = new QLabel("User", this);
    place(m_pUserLabel, 1050, 10, 159, 40, 10);
    m_pUser = new QLineEdit(this);
    place(m_pUser, 1051, 52, 157, 130, 13);
    m_pPswLabel = new QLabel("Psw", this);
    place(m_pPswLabel, 1049, 200, 159, 30, 10);
    m_pPsw = new QLineEdit(this);
    m_pPsw->setEchoMode(QLineEdit::Password);
    place(m_pPsw, 1052, 232, 157, 160, 13);
    m_pServerLabel = new QLabel("Server", this);
    place(m_pServerLabel, 1047, 10, 177, 40, 10);
    m_pServer = new QLineEdit(this);
    place(m_pServer, 1044, 52, 175, 130, 13);
    m_pPortLabel = new QLabel("Port", this);
    place(m_pPortLabel, 1048, 200, 177, 30, 10);
    m_pPort = new QLineEdit(this);
    m_pPort->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), m_pPort));
    place(m_pPort, 1045, 232, 175, 60, 13);

    m_pOk = new QPushButton("确定", this);
    place(m_pOk, 1, 286, 198, 50, 14);
    m_pOk->setDefault(true);
    m_pCancel = new QPushButton("取消", this);
    place(m_pCancel, 2, 342, 198, 50, 14);
    connect(m_pOk, &QPushButton::clicked, this, [this] { onOk(); });
    connect(m_pCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_pCompany, &QComboBox::activated, this, [this](int row) {
        ZK_Settings_selectPreset(&m_form, row);
        m_pApn->setText(QString::fromStdString(m_form.apn));
        m_pUser->setText(QString::fromStdString(m_form.user));
        m_pPsw->setText(QString::fromStdString(m_form.password));
        m_pApn->setEnabled(m_form.credentialsEditable);
        m_pUser->setEnabled(m_form.credentialsEditable);
        m_pPsw->setEnabled(m_form.credentialsEditable);
    });
}

QWidget* CConfigDialog::control(int id) const {
    return findChild<QWidget*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

int CConfigDialog::run(SettingsSnapshot* snapshot) {
    if (!snapshot)
        return QDialog::Rejected;
    m_snapshot = snapshot;
    start();
    int result = m_pSeam->execDialog(this);
    m_snapshot = nullptr;
    return result;
}

void CConfigDialog::start() {
    ZK_Settings_load(*m_snapshot, m_brand, CLIENT_TAG, &m_form);
    const SettingsForm& f = m_form;
    setWindowTitle(QString::fromStdString(f.caption));
    setResult(QDialog::Rejected);

    // Back to the template's places; the band boxes of the last run go.
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->property("templateRect").isValid())
            w->setGeometry(w->property("templateRect").toRect());
    qDeleteAll(m_bands);
    m_bands.clear();
    setFixedHeight(m_baseHeight);

    // Carrier group.
    QWidget* group[] = {m_pCompanyLabel, m_pCompany, m_pApnLabel,  m_pApn,
                        m_pUserLabel,    m_pUser,    m_pPswLabel,  m_pPsw,
                        m_pServerLabel,  m_pServer,  m_pPortLabel, m_pPort};
    m_pCompany->clear();
    for (QWidget* w : group)
        w->setVisible(f.carrierVisible);
    if (f.carrierVisible) {
        for (int32_t row = 0; row < f.presetCount; ++row)
            m_pCompany->addItem(QString::fromStdString(ZK_Settings_presetName(f, row)));
        m_pCompany->setCurrentIndex(f.presetRow);
        m_pApn->setText(QString::fromStdString(f.apn));
        m_pUser->setText(QString::fromStdString(f.user));
        m_pPsw->setText(QString::fromStdString(f.password));
        m_pApn->setEnabled(f.credentialsEditable);
        m_pUser->setEnabled(f.credentialsEditable);
        m_pPsw->setEnabled(f.credentialsEditable);
        m_pServer->setText(QString::fromStdString(f.server));
        m_pPort->setText(QString::fromStdString(f.port));
        m_pServer->setEnabled(f.serverEditable);
        m_pPort->setEnabled(f.serverEditable);
    }

    // Band boxes in two columns, each a box height plus 15 pixels below the last.
    const QRect first = m_pColumn1->geometry();
    const QRect second = m_pColumn2->geometry();
    m_pColumn1->hide();
    m_pColumn2->hide();
    int bottom = 0;
    QRect r;
    for (int i = 0; i < f.bands.count; ++i) {
        if (i == 0)
            r = first;
        else if (i == f.secondColumnFrom)
            r = second;
        else
            r.moveTop(r.bottom() + 1 + 15);
        auto* box = new QCheckBox(QString::fromUtf8(f.bands.labels[i]), this);
        box->setObjectName(QString::number(100 + i));
        box->setGeometry(r);
        // A label longer than the column gets the room it needs rather than being cut.
        if (box->sizeHint().width() > r.width())
            box->resize(box->sizeHint().width(), r.height());
        box->setChecked(f.bandTicked[i]);
        box->show();
        m_bands.push_back(box);
        bottom = std::max(bottom, r.bottom());
    }
    DialogUnits du(font());
    const int lowerTop = du.y(kLowerTop);
    if (bottom + du.y(4) > lowerTop) {
        const int shift = bottom + du.y(4) - lowerTop;
        for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            QVariant t = w->property("templateRect");
            if (t.isValid() && t.toRect().top() >= lowerTop)
                w->move(w->x(), w->y() + shift);
        }
        setFixedHeight(m_baseHeight + shift);
    }

    // The other settings.
    m_pFrequency->setVisible(f.frequencyVisible);
    m_pFrequency->setChecked(f.frequency);
    m_pClock12->setVisible(f.clock12Visible);
    m_pClock12->setChecked(f.clock12);
    m_pMiles->setVisible(f.milesVisible);
    m_pMiles->setChecked(f.miles);
    // The list opens at the stored zone.
    m_pZone->setCurrentIndex(std::max(0, m_pZone->findText(QString::fromStdString(f.timeZone))));
    m_pZoneLabel->setVisible(f.timeZoneVisible);
    m_pZone->setVisible(f.timeZoneVisible);
    m_pDayLabel->setVisible(f.dayVisible);
    m_pDay->setVisible(f.dayVisible);
    m_pNightLabel->setVisible(f.nightVisible);
    m_pNight->setVisible(f.nightVisible);
    m_pDay->setText(QString::fromStdString(f.dayStart));
    m_pNight->setText(QString::fromStdString(f.nightStart));

    // Tab follows the layout: the bands, the right column, the carrier
    // group, then OK and Cancel.
    std::vector<QWidget*> order(m_bands.begin(), m_bands.end());
    for (QWidget* w :
         {(QWidget*)m_pZone, (QWidget*)m_pDay, (QWidget*)m_pNight, (QWidget*)m_pClock12,
          (QWidget*)m_pFrequency, (QWidget*)m_pMiles, (QWidget*)m_pCompany, (QWidget*)m_pApn,
          (QWidget*)m_pUser, (QWidget*)m_pPsw, (QWidget*)m_pServer, (QWidget*)m_pPort,
          (QWidget*)m_pOk, (QWidget*)m_pCancel})
        order.push_back(w);
    for (size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // The English texts.
    m_pOk->setText("OK");
    m_pCancel->setText("Cancel");
    m_pZoneLabel->setText("GPS zone");
    m_pDayLabel->setText("Daytime screen start time(3~10)");
    m_pNightLabel->setText("Nighttime screen start time(15~23)");
    m_pClock12->setText("12 hours to make");
    m_pFrequency->setText("Radar Frequency display");
    m_pMiles->setText("Miles Per Hour");
}

void CConfigDialog::onOk() {
    SettingsForm f = m_form;
    f.dayStart = m_pDay->text().toStdString();
    f.nightStart = m_pNight->text().toStdString();
    f.apn = m_pApn->text().toStdString();
    f.user = m_pUser->text().toStdString();
    f.password = m_pPsw->text().toStdString();
    f.server = m_pServer->text().toStdString();
    f.port = m_pPort->text().toStdString();
    for (size_t i = 0; i < m_bands.size(); ++i)
        f.bandTicked[i] = m_bands[i]->isChecked();
    f.frequency = m_pFrequency->isChecked();
    f.clock12 = m_pClock12->isChecked();
    f.miles = m_pMiles->isChecked();
    f.timeZone = m_pZone->currentText().toStdString();

    // A value outside what its label states is refused before anything is
    // stored: the dialog stays open at that field.
    std::string message;
    if (int field = ZK_Settings_validate(f, &message)) {
        m_pSeam->messageBox(this, QString::fromStdString(message), ZK_TEXT_CAPTION, UiSeam::NoIcon,
                            false);
        QWidget* at = field == ZK_FIELD_TIME_ZONE     ? (QWidget*)m_pZone
                      : field == ZK_FIELD_DAY_START   ? (QWidget*)m_pDay
                      : field == ZK_FIELD_NIGHT_START ? (QWidget*)m_pNight
                                                      : (QWidget*)m_pPort;
        at->setFocus();
        if (auto* edit = qobject_cast<QLineEdit*>(at))
            edit->selectAll();
        return;
    }

    // Stored into copies first: the integer prompt keeps the dialog open
    // with the caller's copies untouched.
    uint8_t sector[ZK_SECTOR_BYTES];
    std::copy(m_snapshot->sector, m_snapshot->sector + ZK_SECTOR_BYTES, sector);
    ServerSetting server = m_snapshot->serverSetting;
    int stored = ZK_Settings_store(f, sector, &server, &message);
    if (stored == ZK_SETTINGS_NOT_INTEGER) {
        m_pSeam->messageBox(this, QString::fromStdString(message), ZK_TEXT_CAPTION, UiSeam::NoIcon,
                            false);
        return;
    }
    if (stored == ZK_SETTINGS_MOBILE_FAILED)
        m_pSeam->messageBox(this, QString::fromStdString(message), ZK_TEXT_CAPTION, UiSeam::NoIcon,
                            false);
    std::copy(sector, sector + ZK_SECTOR_BYTES, m_snapshot->sector);
    m_snapshot->serverSetting = server;
    accept();
}
