#pragma once

// The window's header band: the artwork with the server's name, the connection, the
// patch count, the build and the settings button at fixed places of its 3:1 design,
// which scales down with the window.

#include <QImage>
#include <QWidget>

class QLabel;
class QToolButton;

namespace brantock {

class HeroBand : public QWidget {
public:
    static constexpr int bandWidth = 900, bandHeight = 300;
    static constexpr int minimumBandHeight = 90;

    explicit HeroBand(QWidget* parent);

    void setConnection(const QString& text, bool online);
    void setBuildText(const QString& text);
    void setPatchCount(const QString& text);
    QToolButton* settingsButton() const { return settings; }
    // The band's size for the room it is given, keeping its 3:1 proportions; never
    // above the design size nor below minimumBandHeight.
    static QSize sizeFor(int roomWidth, int roomHeight);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void placeBuildText();
    int scaled(int designCoordinate) const;

    QImage image;
    QLabel* connectionText = nullptr;
    QLabel* patchCountText = nullptr;
    QLabel* buildText = nullptr;
    QToolButton* settings = nullptr;
};

} // namespace brantock
