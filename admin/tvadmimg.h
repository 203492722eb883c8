// tvadmimg - the administration's built-in images.
//
// The 36 GIF images of the administration's pages (tool-bar icons in a
// small and a large variant, the tool bar's ends, the menu bullet and the
// footer logo), each stored as the administration sends it: the header lines
// "Content-Type: image/gif" and "Last-Modified: ..." with a blank line, then
// the GIF89a bytes.  Drawn by tools/genimages.py, which writes
// admin/tvadmimg.cpp and the GIF files in admin/images/.  Constant data.
#pragma once

#include <cstddef>
#include <span>

struct AdminImage {
    const char* name;           // "back.gif" ...
    const unsigned char* data;  // header lines, then the GIF
    size_t size;                // of data
    int width;
    int height;
};

// Every image, sorted by name.
std::span<const AdminImage> admin_images();
