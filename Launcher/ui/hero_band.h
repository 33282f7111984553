#pragma once

// The window's header band: the artwork with the server's name, the connection, the
// patch count, the build and the settings button at fixed places.

#include <QImage>
#include <QWidget>

class QLabel;
class QToolButton;

namespace brantock {

class HeroBand : public QWidget {
public:
    static constexpr int bandWidth = 900, bandHeight = 300;

    explicit HeroBand(QWidget* parent);

    void setConnection(const QString& text, bool online);
    void setBuildText(const QString& text);
    void setPatchCount(const QString& text);
    QToolButton* settingsButton() const { return settings; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void placeBuildText();

    QImage image;
    QLabel* connectionText = nullptr;
    QLabel* patchCountText = nullptr;
    QLabel* buildText = nullptr;
    QToolButton* settings = nullptr;
};

} // namespace brantock
