// The core headers come before Qt's, whose keywords (slots) they use as names.
#include "widgets/dialogunits.h"
#include "widgets/uiseam.h"

#include "dialogs/provincedialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

// The map lives in the application library's own resource file.
static void initMapResource() {
    Q_INIT_RESOURCE(map);
}

namespace {

struct BoxPlace {
    int x, y, w, h;
};

// Province check boxes in dialog units over the map, by ProvinceTable index.
constexpr BoxPlace kPlaces[ZK_PROVINCE_COUNT] = {
    {461, 125, 57, 10}, {539, 204, 56, 10}, {475, 136, 54, 10}, {363, 220, 55, 10},
    {555, 47, 56, 10},  {549, 79, 49, 10},  {523, 102, 53, 10}, {358, 124, 73, 10},
    {444, 145, 54, 10}, {408, 155, 47, 10}, {367, 185, 32, 10}, {478, 156, 69, 10},
    {119, 102, 68, 10}, {100, 196, 61, 10}, {208, 167, 67, 10}, {320, 177, 61, 10},
    {344, 156, 50, 10}, {425, 186, 64, 10}, {511, 188, 64, 10}, {413, 211, 60, 10},
    {516, 227, 59, 10}, {476, 206, 60, 10}, {495, 258, 65, 10}, {463, 244, 58, 10},
    {409, 246, 51, 10}, {349, 258, 57, 10}, {297, 220, 54, 10}, {443, 284, 59, 10},
    {275, 280, 58, 10}, {375, 283, 58, 10}, {396, 328, 62, 10}, {459, 299, 56, 10},
    {444, 308, 68, 10}, {542, 274, 55, 10},
};

// The template's coloured labels: their text over a white box on the map.
void colour(QWidget* w, const QColor& text) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Window, Qt::white);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// The template in dialog units, with a margin under its OK button.
constexpr int kWidth = 624, kHeight = 350;
constexpr int kStatusPixels = 15;

// Places `w` by the template's dialog units; kept for a later layout.
void place(QWidget* w, const DialogUnits& du, int x, int y, int wd, int ht) {
    w->setProperty("dlu", QRect(x, y, wd, ht));
    w->setGeometry(du.rect(x, y, wd, ht));
}

} // namespace

CDialogProvince::CDialogProvince(UiSeam* seam, QWidget* parent) : QDialog(parent), m_pSeam(seam) {
    initMapResource();
    setObjectName("145");
    setWindowTitle(ZK_TEXT_PROVINCE_CAPTION);
    QFont font = QApplication::font();
    font.setPointSize(8);
    setFont(font);
    DialogUnits du(font);
    setFixedSize(du.x(kWidth), du.y(kHeight));
    setModal(true);

    // Arial 15 px, normal weight, as the status font.
    QFont statusFont("Arial");
    statusFont.setStyleHint(QFont::SansSerif);
    statusFont.setPixelSize(15);
    statusFont.setWeight(QFont::Normal);

    m_pStatus = new QLabel(this);
    m_pStatus->setObjectName("1039");
    place(m_pStatus, du, 7, 6, 373, 11);
    m_pStatus->setFont(statusFont);
    m_pStatus->setTextFormat(Qt::PlainText);
    colour(m_pStatus, QColor(255, 0, 0));

    m_pAdvice = new QLabel("建议使用:分省全部类型数据包。", this);
    m_pAdvice->setObjectName("1040");
    place(m_pAdvice, du, 8, 22, 160, 11);
    m_pAdvice->setFont(statusFont);
    colour(m_pAdvice, QColor(255, 0, 0));
    m_pAdvice->hide();

    m_pNational = new QCheckBox("全国数据包测速照相类精简包(无生活安全提示数据类)", this);
    m_pNational->setObjectName("1042");
    place(m_pNational, du, 15, 319, 221, 10);
    colour(m_pNational, QColor(0, 255, 0));
    m_pNational->hide();
    connect(m_pNational, &QCheckBox::toggled, this, [this](bool on) { onNational(on); });

    m_pClear = new QPushButton("清空", this);
    m_pClear->setObjectName("1056");
    place(m_pClear, du, 528, 1, 61, 17);
    connect(m_pClear, &QPushButton::clicked, this, [this] { onClear(); });

    m_pOk = new QPushButton("确定", this);
    m_pOk->setObjectName("1");
    place(m_pOk, du, 271, 318, 82, 24);
    m_pOk->setDefault(true);
    connect(m_pOk, &QPushButton::clicked, this, [this] { onOk(); });

    for (int i = 0; i < ZK_PROVINCE_COUNT; ++i) {
        const BoxPlace& p = kPlaces[i];
        auto* box = new QCheckBox(QString::fromStdString(ZK_Provinces_name(i)), this);
        box->setObjectName(QString::number(2000 + i));
        // The label grows with its size text; the template's width is the
        // least it takes, so that no label is clipped.
        place(box, du, p.x, p.y, p.w, p.h);
        connect(box, &QCheckBox::clicked, this, [this, i] { onProvinceClicked(i); });
        m_boxes[i] = box;
    }
    m_selection = std::make_unique<ProvinceSelection>(nullptr, 0);
}

CDialogProvince::~CDialogProvince() {
    ZK_Map_free(&m_pixels);
}

void CDialogProvince::fitScreen() {
    QFont font = QApplication::font();
    font.setPointSize(8);
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen();
    double scale = 1.0;
    if (screen) {
        // Room for the window's frame and title around it.
        QRect room = screen->availableGeometry().adjusted(0, 0, -16, -48);
        DialogUnits du(font);
        scale = std::min(
            {1.0, (double)room.width() / du.x(kWidth), (double)room.height() / du.y(kHeight)});
    }
    // Smaller than the screen: the same template in a smaller font, the map
    // drawn to the smaller size.
    if (scale < 1.0)
        font.setPixelSize(std::max(6, (int)(QFontInfo(font).pixelSize() * scale)));
    setFont(font);
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        w->setFont(font);
    DialogUnits du(font);
    setFixedSize(du.x(kWidth), du.y(kHeight));
    for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        QVariant dlu = w->property("dlu");
        if (dlu.isValid()) {
            QRect r = dlu.toRect();
            w->setGeometry(du.rect(r.x(), r.y(), r.width(), r.height()));
        }
    }
    for (QLabel* label : {m_pStatus, m_pAdvice}) {
        QFont status = label->font();
        status.setFamily("Arial");
        status.setPixelSize(std::max(8, (int)(kStatusPixels * std::min(1.0, scale))));
        label->setFont(status);
    }
}

void CDialogProvince::start() {
    confirmed = 0;
    fitScreen();
    m_selection = std::make_unique<ProvinceSelection>(package, capacity);

    m_map = QImage();
    ZK_Map_free(&m_pixels);
    QFile file(":/province-map.png");
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray bytes = file.readAll();
        if (ZK_Map_decode(reinterpret_cast<const uint8_t*>(bytes.constData()), (size_t)bytes.size(),
                          &m_pixels))
            m_map = QImage(m_pixels.rgba, (int)m_pixels.width, (int)m_pixels.height,
                           (qsizetype)m_pixels.width * 4, QImage::Format_RGBA8888);
    }
    // Without a map the dialog still works, over a plain background.

    QFontMetrics fm(m_boxes[0]->font());
    for (int i = 0; i < ZK_PROVINCE_COUNT; ++i) {
        QCheckBox* box = m_boxes[i];
        QSignalBlocker quiet(box);
        box->setChecked(false);
        box->setText(QString::fromStdString(ZK_Provinces_name(i)) +
                     QString::number(ZK_Provinces_kilobytes(package, i)) + "K");
        int need = box->sizeHint().width();
        if (box->width() < need)
            box->resize(need, box->height());
    }
    {
        QSignalBlocker quiet(m_pNational);
        m_pNational->setChecked(false);
    }
    refreshStatus();
}

void CDialogProvince::abandon() {
    package = nullptr;
    m_selection = std::make_unique<ProvinceSelection>(nullptr, 0);
    if (isVisible())
        reject();
}

void CDialogProvince::refreshStatus() {
    m_pStatus->setText(QString::fromStdString(m_selection->statusText()));
}

void CDialogProvince::onProvinceClicked(int index) {
    QCheckBox* box = m_boxes[index];
    if (m_selection->set(index, box->isChecked()) == ZK_PROVINCES_TOO_LARGE) {
        QSignalBlocker quiet(box);
        box->setChecked(false);
        m_pSeam->messageBox(this, ZK_TEXT_PROVINCE_TOO_LARGE, ZK_TEXT_PROVINCE_CAPTION,
                            UiSeam::NoIcon, false);
        return;
    }
    refreshStatus();
}

void CDialogProvince::onClear() {
    m_selection->clear();
    for (QCheckBox* box : m_boxes) {
        QSignalBlocker quiet(box);
        box->setChecked(false);
    }
    refreshStatus();
}

void CDialogProvince::onNational(bool ticked) {
    if (ticked)
        onClear();
}

void CDialogProvince::onOk() {
    confirmed = 1;
    if (m_selection->confirm(selected) == ZK_PROVINCES_NONE) {
        m_pSeam->messageBox(this, ZK_TEXT_PROVINCE_AT_LEAST_ONE, ZK_TEXT_PROVINCE_CAPTION,
                            UiSeam::NoIcon, false);
        return;
    }
    accept();
}

void CDialogProvince::paintEvent(QPaintEvent* event) {
    if (!m_map.isNull()) {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect(), m_map);
    }
    QDialog::paintEvent(event);
}
