/*
 * Hands out the two compiled-in pictures as raw bytes, each looked up once on first use and kept
 * for the life of the process, and decodes the artwork at a requested size.
 */
#include "ui/resources.h"

#include "core/support/logger.h"

#include <QBuffer>
#include <QImageReader>
#include <QResource>

// Outside any namespace: the compiled resources of a static library register only
// when something refers to their initialiser.
static void initAssets() {
    Q_INIT_RESOURCE(assets);
}

namespace brantock {

namespace {

Resource loadResource(const char* name) {
    // Must run before the lookup below, which finds nothing until the assets are registered.
    initAssets();
    QResource res(QStringLiteral(":/") + QString::fromLatin1(name));
    return Resource{name, res.uncompressedData()};
}

} // namespace

const Resource& resourceHeroJpg() {
    static const Resource hero = loadResource("hero.jpg");
    return hero;
}

const Resource& resourceIconPng() {
    static const Resource icon = loadResource("icon.png");
    return icon;
}

QImage heroImageScaled(QSize target) {
    if (target.isEmpty())
        return QImage();
    QByteArray bytes = resourceHeroJpg().bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpg");
    // Has to be set before read(), as it makes the decoder itself produce the target size.
    reader.setScaledSize(target);
    QImage image = reader.read();
    if (image.isNull())
        logError("Cannot decode hero.jpg: " + reader.errorString().toStdString());
    return image;
}

} // namespace brantock
