#pragma once

// The news panel: the register's news items in the server's order, as plain text, each
// with an optional link that opens in the browser.

#include "core/register/news.h"

#include <QScrollArea>

#include <functional>
#include <vector>

class QPushButton;
class QUrl;

namespace brantock {

// Hands `url` to `open` when it is an http or https URL with a host; anything else is
// never opened, whatever the server sent. Whether it was handed on.
bool openNewsLink(const QString& url, const std::function<bool(const QUrl&)>& open);

class NewsPanel : public QScrollArea {
public:
    explicit NewsPanel(QWidget* parent);

    // Replaces the items shown.
    void setItems(const std::vector<NewsItem>& items);
    // The items' link buttons, in order, for the window's Tab order.
    std::vector<QPushButton*> linkButtons() const;
    // Where links are opened: the desktop's browser unless another opener is handed in
    // (tests record what would have been opened).
    void setLinkOpener(std::function<bool(const QUrl&)> open);

private:
    QWidget* content = nullptr;
    std::function<bool(const QUrl&)> opener;
};

} // namespace brantock
