// screen_grab: saves a PNG picture of the screen of the display Qt connects to (the
// demo's Xvfb), cut to what is drawn on its black background, which is the
// launcher's window and any dialog it opens. Exits with 3, saving nothing, while
// nothing is drawn yet.
// usage: screen_grab <picture.png>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

namespace {

// Empty while the whole screen is background.
QRect drawnArea(const QImage& image) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((line[x] & 0xffffff) == 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (right < 0)
        return {};
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: screen_grab <picture.png>\n", stderr);
        return 2;
    }
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        std::fputs("screen_grab: no screen\n", stderr);
        return 1;
    }
    QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) {
        std::fputs("screen_grab: the screen could not be grabbed\n", stderr);
        return 1;
    }
    QRect area = drawnArea(image);
    if (area.isEmpty()) {
        std::fputs("screen_grab: nothing is drawn yet\n", stderr);
        return 3;
    }
    if (!image.copy(area).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "screen_grab: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
