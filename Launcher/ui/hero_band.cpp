#include "ui/hero_band.h"

#include "ui/resources.h"
#include "ui/theme.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace brantock {

namespace {

QString translate(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

QLabel* headerText(QWidget* parent, const char* name, const QString& text, QColor colour, int pixelSize,
                   bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setProperty("textObject", true); // placed by its top-left corner, without label padding
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    label->setFont(f);
    setTextColour(label, colour);
    label->adjustSize();
    return label;
}

} // namespace

HeroBand::HeroBand(QWidget* parent) : QWidget(parent) {
    setObjectName("heroBand");
    setFixedSize(bandWidth, bandHeight); // the window sets it for its room
    // Decoded once, straight at the size the band is drawn with on this screen.
    image = heroImageScaled(QSize(bandWidth, bandHeight) * devicePixelRatioF());

    headerText(this, "serverNameText", "Brantock Craft", Qt::white, 22, true);
    connectionText = headerText(this, "connectionText", translate("HeroBand", "Connecting..."), colTextSecond, 11);
    patchCountText = headerText(this, "patchCountText", "", colTextSecond, 11);
    buildText = headerText(this, "buildText", "", colTextSecond, 11);
    settings = new QToolButton(this);
    settings->setObjectName("settingsButton");
    settings->setText(QString::fromUtf8("\u2699"));
    settings->setToolTip(translate("HeroBand", "Settings"));
    settings->setAccessibleName(translate("HeroBand", "Settings"));
    settings->setAccessibleDescription(translate("HeroBand", "Download speed limit, language and verifying the game files"));
    settings->setFocusPolicy(Qt::StrongFocus);
    settings->setFixedSize(32, 32);
    buildText->setAlignment(Qt::AlignRight | Qt::AlignTop);
    connectionText->setAccessibleName(translate("HeroBand", "Connection"));
    resizeEvent(nullptr);
}

QSize HeroBand::sizeFor(int roomWidth, int roomHeight) {
    int h = std::min({bandHeight, roomWidth * bandHeight / bandWidth, roomHeight});
    h = std::max(h, minimumBandHeight);
    return QSize(h * bandWidth / bandHeight, h);
}

int HeroBand::scaled(int designCoordinate) const {
    return static_cast<int>(std::lround(designCoordinate * double(width()) / bandWidth));
}

// The texts keep their font size, so they keep their distance from the band's edges:
// the upper lines from the top, the lower line from the artwork's dark bottom edge.
void HeroBand::resizeEvent(QResizeEvent*) {
    findChild<QLabel*>("serverNameText")->move(20, 15);
    connectionText->move(20, 42);
    patchCountText->move(20, height() - (bandHeight - 275));
    settings->move(width() - settings->width() - 12, 12);
    placeBuildText();
}

void HeroBand::setConnection(const QString& text, bool online) {
    connectionText->setText(text);
    setTextColour(connectionText, online ? colSuccess : colError);
    connectionText->adjustSize();
}

void HeroBand::setBuildText(const QString& text) {
    buildText->setText(text);
    placeBuildText();
}

void HeroBand::setPatchCount(const QString& text) {
    patchCountText->setText(text);
    patchCountText->adjustSize();
}

void HeroBand::placeBuildText() {
    // Never given a width: its right edge stays at x = 680 of the design and a longer
    // text grows to the left.
    buildText->adjustSize();
    buildText->move(scaled(680) - buildText->width(), height() - (bandHeight - 275));
}

void HeroBand::paintEvent(QPaintEvent*) {
    // The artwork stretched over the band, darkened towards the bottom.
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(rect(), image);
    QLinearGradient grad(0, 0, 0, height());
    QColor top = colBgDark, bottom = colBgDark;
    top.setAlpha(30);
    bottom.setAlpha(230);
    grad.setColorAt(0, top);
    grad.setColorAt(1, bottom);
    p.fillRect(rect(), grad);
}

} // namespace brantock
