// Draws the window's logo (512 x 512 PNG) and banner (468 x 60 JPEG) into a directory.
// Usage: drawimages OUTDIR. The results are committed, so the build never runs this.
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>

#include <cstdio>

namespace
{

// The logo's background runs from midBlue to deepBlue and the banner's from deepBlue through
// midBlue to lightTeal; the ring and its arrow head are lightTeal in both images.
const QColor deepBlue(0x0b, 0x2a, 0x4a);
const QColor midBlue(0x1f, 0x6f, 0xb2);
const QColor lightTeal(0x3f, 0xd0, 0xc9);

// A ring with a gap and an arrow head at its end: the "O" of Orvane turning into a refresh sign.
void drawRefreshRing(QPainter& p, const QPointF& centre, qreal radius, qreal width,
                     const QColor& color)
{
    QPen pen(color, width, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    // Qt counts angles in sixteenths of a degree, counter-clockwise from three o'clock, so the arc
    // runs from 70 degrees round to 360 and leaves a 70-degree gap at the upper right.
    p.drawArc(box, 70 * 16, 290 * 16);

    // Arrow head at the start of the arc (70 degrees), pointing along the turn.
    const qreal a = qDegreesToRadians(70.0);
    // Screen y grows downward, so the sine is subtracted: with the logo's radius 150 the tip lies
    // about 51 px right of and 141 px above the centre.
    const QPointF tip(centre.x() + radius * qCos(a), centre.y() - radius * qSin(a));
    QPainterPath head;
    // Every corner is a multiple of the pen width, so the head keeps its shape at both sizes; with
    // the logo's width 52 this first corner lies 67.6 px right of and 10.4 px above the tip.
    head.moveTo(tip + QPointF(width * 1.3, -width * 0.2));
    head.lineTo(tip + QPointF(-width * 0.6, -width * 1.3));
    head.lineTo(tip + QPointF(-width * 0.5, width * 1.1));
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(head);
}

QImage drawLogo()
{
    // Premultiplied ARGB filled with transparency keeps the corners outside the rounded square
    // see-through in the PNG.
    QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient back(0, 0, 512, 512);
    back.setColorAt(0, midBlue);
    back.setColorAt(1, deepBlue);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    // A 16 px margin on each side leaves a 480 px square in the 512 px canvas, with corners of
    // radius 96.
    p.drawRoundedRect(QRectF(16, 16, 480, 480), 96, 96);

    QRadialGradient glow(QPointF(256, 256), 220);
    glow.setColorAt(0, QColor(255, 255, 255, 60));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(glow);
    p.drawEllipse(QPointF(256, 256), 220, 220);

    // The ring's centre lies 10 px below the canvas centre, at y 266.
    drawRefreshRing(p, QPointF(256, 266), 150, 52, lightTeal);

    QFont font("DejaVu Sans", 1, QFont::Bold);
    // The point size 1 given above is replaced here, so the glyph size is set in pixels and does
    // not depend on the screen's resolution.
    font.setPixelSize(120);
    p.setFont(font);
    p.setPen(Qt::white);
    // The band from y 196 to 336 is centred on y 266, the ring's centre, so the "3" sits inside
    // the ring.
    p.drawText(QRectF(0, 196, 512, 140), Qt::AlignCenter, "3");
    return image;
}

QImage drawBanner()
{
    // No alpha channel: JPEG stores none, and the gradient below paints every pixel.
    QImage image(468, 60, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient back(0, 0, 468, 0);
    back.setColorAt(0, deepBlue);
    back.setColorAt(0.65, midBlue);
    back.setColorAt(1, lightTeal);
    p.fillRect(image.rect(), back);

    // Soft stripes give the plain gradient some depth.
    p.setPen(QPen(QColor(255, 255, 255, 28), 10));
    // Eight stripes start at x 260, 294, ..., 498; each runs from below the bottom edge to above
    // the top, so it crosses the full height, and the last ones run past the right edge.
    for (int x = 260; x < 520; x += 34)
        p.drawLine(x, 70, x + 60, -10);

    // The small ring fills the 64 px to the left of the title.
    drawRefreshRing(p, QPointF(32, 31), 17, 7, lightTeal);

    QFont title("DejaVu Sans", 1, QFont::Bold);
    title.setPixelSize(24);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(64, 6, 300, 30), Qt::AlignLeft | Qt::AlignVCenter, "Orvane 3");

    QFont tagline("DejaVu Sans", 1);
    tagline.setPixelSize(13);
    p.setFont(tagline);
    p.setPen(QColor(0xd8, 0xee, 0xf7));
    p.drawText(QRectF(65, 34, 330, 20), Qt::AlignLeft | Qt::AlignVCenter,
               "Your client, always up to date");
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: drawimages OUTDIR\n");
        return 1;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // The && skips the banner when the logo cannot be saved; 92 is the JPEG quality.
    const bool ok = drawLogo().save(out.filePath("orvane_logo.png"), "PNG") &&
                    drawBanner().save(out.filePath("orvane_banner.jpg"), "JPEG", 92);
    if (!ok)
        std::fprintf(stderr, "drawimages: cannot write the images into %s\n", argv[1]);
    return ok ? 0 : 1;
}
