#include "ui/resources.h"
#include "ui/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <string>

using namespace brantock;

namespace {

struct Rgba {
    int r, g, b, a;
};

void expectColour(const QColor& c, Rgba want, const std::string& what) {
    EXPECT_EQ(c.red(), want.r) << what;
    EXPECT_EQ(c.green(), want.g) << what;
    EXPECT_EQ(c.blue(), want.b) << what;
    EXPECT_EQ(c.alpha(), want.a) << what;
}

bool near(QRgb a, const QColor& b, int tolerance = 2) {
    return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
           std::abs(qBlue(a) - b.blue()) <= tolerance;
}

} // namespace

TEST(ParseHex, Cases) {
    const std::pair<const char*, Rgba> cases[] = {
        {"#1f3460", {31, 52, 96, 255}},    {"#1F3460", {31, 52, 96, 255}},  {"#0f0f23", {15, 15, 35, 255}},
        {"#ffffff", {255, 255, 255, 255}}, {"#g0ffff", {0, 255, 255, 255}}, {"1f3460", {0, 0, 0, 255}},
        {"x1f3460", {0, 0, 0, 255}},       {"#1f346", {0, 0, 0, 255}},      {"", {0, 0, 0, 255}},
        {"#1f34600", {0, 0, 0, 255}},      {"#zzzzzz", {0, 0, 0, 255}},
    };
    for (const auto& [hex, want] : cases)
        expectColour(parseHex(hex), want, std::string("parseHex(\"") + hex + "\")");
}

TEST(ParseHex, DigitsAndBytes) {
    const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                           {'F', 15}, {'g', 0}, {'G', 0},  {'/', 0},  {':', 0},
                                           {'@', 0},  {'`', 0}, {' ', 0},  {'\0', 0}, {'\xff', 0}};
    for (const auto& [c, v] : digits)
        EXPECT_EQ(hexDigit(c), v) << int(static_cast<unsigned char>(c));
    EXPECT_EQ(hexByte('f', 'f'), 255);
    EXPECT_EQ(hexByte('1', 'f'), 31);
    EXPECT_EQ(hexByte('F', '0'), 240);
    EXPECT_EQ(hexByte('x', '7'), 7);
}

TEST(Palette, Colours) {
    const std::pair<const QColor*, Rgba> palette[] = {
        {&colBgDark, {15, 15, 35, 255}},        {&colBgPanel, {26, 26, 46, 255}},
        {&colBgInput, {22, 33, 62, 255}},       {&colTextPrimary, {224, 224, 224, 255}},
        {&colTextSecond, {136, 136, 170, 255}}, {&colAccent, {14, 165, 233, 255}},
        {&colSuccess, {34, 197, 94, 255}},      {&colWarning, {245, 158, 11, 255}},
        {&colError, {239, 68, 68, 255}},        {&colBorder, {42, 42, 78, 255}},
        {&colRowSelect, {31, 52, 96, 255}},
    };
    int i = 0;
    for (const auto& [colour, want] : palette)
        expectColour(*colour, want, "palette entry " + std::to_string(i++));
}

TEST(Palette, StateTables) {
    const struct {
        PatchState state;
        const QColor* colour;
        const char* symbol;
    } states[] = {
        {PatchState::Missing, &colWarning, "!"},
        {PatchState::Downloading, &colAccent, ">>"},
        {PatchState::Updated, &colSuccess, "*"},
        {PatchState::Pending, &colTextSecond, ".."},
    };
    for (const auto& s : states) {
        ASSERT_TRUE(stateColor(s.state)) << stateWord(s.state);
        EXPECT_EQ(*stateColor(s.state), *s.colour) << stateWord(s.state);
        EXPECT_EQ(stateSymbol(s.state), s.symbol) << stateWord(s.state);
    }
    EXPECT_FALSE(stateColor(PatchState::Unknown));
    EXPECT_FALSE(stateSymbol(PatchState::Unknown));
}

TEST(Theme, MappedSlotsIgnoreTheVariant) {
    const std::pair<const char*, Rgba> mapped[] = {
        {"background", {15, 15, 35, 255}},
        {"foreground", {224, 224, 224, 255}},
        {"primary", {14, 165, 233, 255}},
        {"button", {26, 26, 46, 255}},
        {"disabledButton", {22, 33, 62, 255}},
        {"disabled", {136, 136, 170, 255}},
        {"hover", {31, 52, 96, 255}},
        {"scrollBar", {42, 42, 78, 255}},
        {"separator", {0, 0, 0, 0}},
        {"inputBackground", {22, 33, 62, 255}},
        {"inputBorder", {42, 42, 78, 255}},
        {"placeholder", {136, 136, 170, 255}},
        {"headerBackground", {13, 13, 31, 255}},
    };
    for (const auto& [slot, want] : mapped) {
        expectColour(themeColor(slot, ThemeVariant::Dark), want, std::string(slot) + " dark");
        expectColour(themeColor(slot, ThemeVariant::Light), want, std::string(slot) + " light");
    }
}

TEST(Theme, SelectionAndShadowFollowTheSystemVariant) {
    // "selection" is what the list shows for the selected row; it must really differ.
    expectColour(themeColor("selection", ThemeVariant::Light), {41, 111, 246, 63}, "selection light");
    expectColour(themeColor("selection", ThemeVariant::Dark), {41, 111, 246, 84}, "selection dark");
    expectColour(themeColor("shadow", ThemeVariant::Light), {0, 0, 0, 51}, "shadow light");
    expectColour(themeColor("shadow", ThemeVariant::Dark), {0, 0, 0, 102}, "shadow dark");
    for (const char* slot : {"Background", "noSuchSlot", ""}) // names are case-sensitive
        EXPECT_EQ(themeColor(slot, ThemeVariant::Dark), QColor(0, 0, 0, 0)) << slot;
}

TEST(Theme, AppliedToTheApplication) {
    ThemeVariant v = appliedVariant();
    QPalette pal = QApplication::palette();
    EXPECT_EQ(pal.color(QPalette::Window), colBgDark);
    EXPECT_EQ(pal.color(QPalette::WindowText), colTextPrimary);
    EXPECT_EQ(pal.color(QPalette::Text), colTextPrimary);
    EXPECT_EQ(pal.color(QPalette::Base), colBgInput);
    EXPECT_EQ(pal.color(QPalette::Button), colBgPanel);
    EXPECT_EQ(pal.color(QPalette::ButtonText), colTextPrimary);
    EXPECT_EQ(pal.color(QPalette::PlaceholderText), colTextSecond);
    EXPECT_EQ(pal.color(QPalette::Highlight), themeColor("selection", v));
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::ButtonText), colTextSecond);
    EXPECT_EQ(pal.color(QPalette::Disabled, QPalette::Button), colBgInput);
    EXPECT_EQ(QApplication::font().pixelSize(), 13);

    // Layouts leave the theme's padding between neighbours and around the content.
    QWidget box;
    auto* layout = new QHBoxLayout(&box);
    EXPECT_EQ(layout->spacing(), 6);
    EXPECT_EQ(layout->contentsMargins(), QMargins(6, 6, 6, 6));

    // Labels are padded by innerPadding; text objects are not.
    QLabel label("Ready");
    QLabel text("Ready");
    text.setProperty("textObject", true);
    EXPECT_EQ(label.sizeHint().width() - text.sizeHint().width(), 8);
    EXPECT_EQ(label.sizeHint().height() - text.sizeHint().height(), 8);
}

TEST(Theme, HighImportanceButtonAndProgressUseThePrimaryColour) {
    QWidget window;
    window.resize(300, 120);
    auto* button = new QPushButton("GO", &window);
    button->setProperty(importanceProperty, "high");
    button->setGeometry(10, 10, 280, 40);
    auto* normal = new QPushButton("GO", &window);
    normal->setGeometry(10, 60, 100, 40);
    auto* bar = new QProgressBar(&window);
    bar->setRange(0, 100);
    bar->setValue(100);
    bar->setTextVisible(false);
    bar->setGeometry(10, 100, 280, 20);
    window.show();

    QImage img = window.grab().toImage();
    EXPECT_TRUE(near(img.pixel(20, 30), colAccent)) << std::hex << img.pixel(20, 30);
    EXPECT_FALSE(near(img.pixel(20, 80), colAccent, 30));
    EXPECT_TRUE(near(img.pixel(150, 110), colAccent)) << std::hex << img.pixel(150, 110);

    button->setEnabled(false);
    img = window.grab().toImage();
    EXPECT_TRUE(near(img.pixel(20, 30), colBgInput)) << std::hex << img.pixel(20, 30);
}

TEST(Resources, HeroIsABaselineJpegOfTheRightSize) {
    const Resource& hero = resourceHeroJpg();
    EXPECT_EQ(hero.name, "hero.jpg");
    const QByteArray& b = hero.bytes;
    ASSERT_GT(b.size(), 1000);
    EXPECT_LT(b.size(), 1024 * 1024);
    EXPECT_EQ(static_cast<unsigned char>(b[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(b[1]), 0xD8);
    // Walk the markers up to the first frame header: it must be SOF0 (baseline).
    int pos = 2;
    int frame = -1;
    while (pos + 4 <= b.size() && static_cast<unsigned char>(b[pos]) == 0xFF) {
        int marker = static_cast<unsigned char>(b[pos + 1]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            frame = marker;
            break;
        }
        int length = (static_cast<unsigned char>(b[pos + 2]) << 8) | static_cast<unsigned char>(b[pos + 3]);
        pos += 2 + length;
    }
    EXPECT_EQ(frame, 0xC0);

    QByteArray copy = b;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpg");
    EXPECT_EQ(reader.size(), QSize(3840, 1765));
    // The decoder scales while decoding, so the full picture is never held.
    EXPECT_TRUE(reader.supportsOption(QImageIOHandler::ScaledSize));
}

TEST(Resources, HeroScaledToTheBand) {
    QImage band = heroImageScaled(QSize(900, 300));
    ASSERT_FALSE(band.isNull());
    EXPECT_EQ(band.size(), QSize(900, 300));
    // Dusk: the sky near the horizon is warm (more red than blue).
    QRgb sky = band.pixel(450, 110);
    EXPECT_GT(qRed(sky), qBlue(sky));
    EXPECT_TRUE(heroImageScaled(QSize()).isNull());
    EXPECT_EQ(heroImageScaled(QSize(1800, 600)).size(), QSize(1800, 600));
}

TEST(Resources, IconIsATransparentRgbaPng) {
    const Resource& icon = resourceIconPng();
    EXPECT_EQ(icon.name, "icon.png");
    const QByteArray& b = icon.bytes;
    ASSERT_GT(b.size(), 33);
    EXPECT_EQ(b.left(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(b.mid(12, 4), QByteArray("IHDR"));
    auto be32 = [&](int at) {
        return (static_cast<unsigned char>(b[at]) << 24) | (static_cast<unsigned char>(b[at + 1]) << 16) |
               (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
    };
    EXPECT_EQ(be32(16), 512);
    EXPECT_EQ(be32(20), 512);
    EXPECT_EQ(b[24], 8); // bit depth
    EXPECT_EQ(b[25], 6); // colour type: RGBA
    EXPECT_EQ(b[28], 0); // not interlaced

    QImage img = QImage::fromData(b, "png");
    ASSERT_FALSE(img.isNull());
    EXPECT_TRUE(img.hasAlphaChannel());
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(img.pixel(511, 0)), 0);
    EXPECT_EQ(qAlpha(img.pixel(256, 256)), 255);
}

// The focused button, list, drop-down or check box wears a ring of the theme's colours at its edge;
// without focus the edge shows no ring.
TEST(Theme, FocusRingOnButtonsAndTheList) {
    QWidget window;
    window.resize(400, 260);
    auto* high = new QPushButton("GO", &window);
    high->setProperty(importanceProperty, "high");
    high->setGeometry(10, 10, 280, 40);
    auto* normal = new QPushButton("Pause", &window);
    normal->setGeometry(10, 60, 100, 40);
    auto* tool = new QToolButton(&window);
    tool->setText("S");
    tool->setGeometry(120, 60, 32, 32);
    auto* list = new QListView(&window);
    list->setGeometry(10, 110, 280, 120);
    auto* dropDown = new QComboBox(&window);
    dropDown->addItems({"All", "Needs attention"});
    dropDown->setGeometry(300, 10, 90, 28);
    auto* box = new QCheckBox("Start", &window);
    box->setGeometry(300, 60, 90, 28);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    const struct {
        const char* name;
        QWidget* widget;
        QColor ring;
    } cases[] = {
        {"launch-style button", high, QColor(Qt::white)},
        {"plain button", normal, colAccent},
        {"tool button", tool, colAccent},
        {"list", list, colAccent},
        {"drop-down", dropDown, colAccent},
        {"check box", box, colAccent},
    };
    // A point on the left edge's ring, halfway down, away from the rounded corners.
    auto ringPixel = [&](QWidget* widget) {
        QImage img = window.grab().toImage();
        QPoint at = widget->geometry().topLeft() + QPoint(focusRingWidth / 2, widget->height() / 2);
        return img.pixel(at);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.widget->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return c.widget->hasFocus(); }));
        EXPECT_TRUE(near(ringPixel(c.widget), c.ring)) << std::hex << ringPixel(c.widget);
        window.setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !c.widget->hasFocus(); }));
        EXPECT_FALSE(near(ringPixel(c.widget), c.ring, 30)) << std::hex << ringPixel(c.widget);
    }
}
