/*
 * Turns news items into a scrolling column of plain-text frames and opens an item's link only
 * after checking its URL. Each setItems call builds a new widget tree and gives it to the scroll
 * area, which deletes the one before. `content` points at the newest tree and linkButtons searches
 * it, so button pointers taken earlier are dead after the next setItems.
 */
#include "ui/news_panel.h"

#include "ui/theme.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace brantock {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Server text as it was written: never read as markup, wrapped to the panel's width.
QLabel* plainLabel(const QString& text, const char* name, int pixelSize, QColor colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    label->setFont(f);
    setTextColour(label, colour);
    return label;
}

QString translate(const char* context, const char* text) {
    return QCoreApplication::translate(context, text);
}

} // namespace

bool openNewsLink(const QString& url, const std::function<bool(const QUrl&)>& open) {
    // Strict parsing makes a malformed address invalid; the default mode would repair it and open
    // something other than the text in the tooltip.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    // Text before an @ can pass for the host while the browser goes to the one after it, so user
    // info is refused too. A relative path has no scheme and fails the second test.
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty() ||
        !parsed.userInfo().isEmpty())
        return false;
    // Calling an empty std::function would throw, so no opener counts as not opened.
    return open && open(parsed);
}

NewsPanel::NewsPanel(QWidget* parent)
    : QScrollArea(parent), opener([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {
    setObjectName("newsPanel");
    setAccessibleName(translate("NewsPanel", "News"));
    setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so long texts wrap; with no horizontal scroll bar
    // they would otherwise be cut off.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The window's background shows between the items.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The rule matches by object name, so frames that setItems makes later get it as well.
    setStyleSheet(QStringLiteral("QFrame#newsItem { background-color: %1; border-radius: 4px; }")
                      .arg(colBgPanel.name()));
}

void NewsPanel::setItems(const std::vector<NewsItem>& items) {
    // The old items go with their widget; a new one is built, as the list is short.
    content = new QWidget;
    content->setObjectName("newsItems");
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    for (const NewsItem& item : items) {
        auto* frame = new QFrame(content);
        frame->setObjectName("newsItem");
        auto* box = new QVBoxLayout(frame);
        box->setContentsMargins(10, 6, 10, 8);
        box->setSpacing(2);
        auto* title = plainLabel(qs(item.title), "newsTitle", 15, colTextPrimary, frame);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        box->addWidget(title);
        box->addWidget(plainLabel(qs(item.date), "newsDate", 11, colTextSecond, frame));
        if (!item.text.empty()) {
            auto* text = plainLabel(qs(item.text), "newsText", 13, colTextPrimary, frame);
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            box->addWidget(text);
        }
        if (!item.link.empty()) {
            const QString url = qs(item.link);
            auto* link = new QPushButton(translate("NewsPanel", "Read more"), frame);
            link->setObjectName("newsLink");
            link->setAutoDefault(false);
            link->setToolTip(url);
            link->setAccessibleName(translate("NewsPanel", "Read more: %1").arg(qs(item.title)));
            link->setAccessibleDescription(translate("NewsPanel", "Opens %1 in the browser").arg(url));
            // The URL is copied because `items` may be gone by the time of the click, while
            // `opener` is read through the panel then, so a later setLinkOpener also affects
            // buttons already shown.
            QObject::connect(link, &QPushButton::clicked, this, [this, url] { openNewsLink(url, opener); });
            box->addWidget(link, 0, Qt::AlignLeft);
        }
        column->addWidget(frame);
    }
    // Takes the spare height, so a few items stay at the top instead of being stretched.
    column->addStretch(1);
    setWidget(content); // deletes the earlier items
}

std::vector<QPushButton*> NewsPanel::linkButtons() const {
    std::vector<QPushButton*> out;
    if (content)
        for (QPushButton* button : content->findChildren<QPushButton*>("newsLink"))
            out.push_back(button);
    return out;
}

void NewsPanel::setLinkOpener(std::function<bool(const QUrl&)> open) {
    opener = std::move(open);
}

} // namespace brantock
