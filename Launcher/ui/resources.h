#pragma once

// The two pictures compiled into the executable: the header artwork and the emblem.

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <string>

namespace brantock {

struct Resource {
    std::string name;
    QByteArray bytes; // refers to the compiled-in data; never copied
};

// "hero.jpg": a 3840 x 1765 baseline JPEG.
const Resource& resourceHeroJpg();
// "icon.png": a 512 x 512 RGBA PNG on a transparent background.
const Resource& resourceIconPng();

// The header artwork decoded straight to `target` pixels (stretched, aspect ratio not
// kept). The JPEG decoder scales by 1/2, 1/4 or 1/8 while decoding, so the full-size
// picture is never held in memory. A null image when `target` is empty.
QImage heroImageScaled(QSize target);

} // namespace brantock
