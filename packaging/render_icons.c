/* Renders an SVG at a size into a PNG, or into raw RGBA bytes ("-" suffix .rgba).
   Used by packaging/render-icons; the results are committed. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 4) { fprintf(stderr, "usage: render_icons in.svg size out.(png|rgba)\n"); return 2; }
    int size = atoi(argv[2]);
    GError* err = NULL;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &err);
    if (!pb) { fprintf(stderr, "%s\n", err->message); return 1; }
    const char* out = argv[3];
    size_t n = strlen(out);
    if (n > 5 && strcmp(out + n - 5, ".rgba") == 0) {
        FILE* f = fopen(out, "wb");
        int stride = gdk_pixbuf_get_rowstride(pb), w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        for (int y = 0; y < h; ++y) fwrite(px + (size_t)y * stride, 4, (size_t)w, f);
        fclose(f);
        return 0;
    }
    if (!gdk_pixbuf_save(pb, out, "png", &err, "compression", "9", NULL)) { fprintf(stderr, "%s\n", err->message); return 1; }
    return 0;
}
