/* Draws the sample client's icon, a 64 x 64 BMP whose colours depend on the given hue. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { SIDE = 64, ROW = SIDE * 3, PIXELS = ROW * SIDE, HEADER = 54 };

static void put16(unsigned char *at, unsigned value)
{
    at[0] = value & 0xff;
    at[1] = (value >> 8) & 0xff;
}

static void put32(unsigned char *at, uint32_t value)
{
    put16(at, value & 0xffff);
    put16(at + 2, value >> 16);
}

static void header(unsigned char *h)
{
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, HEADER + PIXELS);
    put32(h + 10, HEADER);
    put32(h + 14, 40);
    put32(h + 18, SIDE);
    put32(h + 22, SIDE);
    put16(h + 26, 1);
    put16(h + 28, 24);
    put32(h + 34, PIXELS);
}

/* A disc on a gradient, so that two hues differ in most but not all bytes. */
static void draw(unsigned char *p, unsigned hue)
{
    for (int y = 0; y < SIDE; y++)
        for (int x = 0; x < SIDE; x++) {
            unsigned char *px = p + y * ROW + x * 3;
            int dx = x - SIDE / 2, dy = y - SIDE / 2;
            int inside = dx * dx + dy * dy < (SIDE / 3) * (SIDE / 3);
            px[0] = (unsigned char)(inside ? 40 + hue : x * 4);
            px[1] = (unsigned char)(inside ? 200 - hue : y * 4);
            px[2] = (unsigned char)(inside ? 120 : 255 - x * 2);
        }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: icon HUE OUT.bmp\n");
        return 2;
    }
    static unsigned char image[HEADER + PIXELS];
    header(image);
    draw(image + HEADER, (unsigned)atoi(argv[1]) % 100);
    FILE *out = fopen(argv[2], "wb");
    if (!out || fwrite(image, 1, sizeof image, out) != sizeof image || fclose(out) != 0) {
        perror(argv[2]);
        return 1;
    }
    return 0;
}
