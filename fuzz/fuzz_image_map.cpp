// fuzz_image_map - image-map files and the click that picks a region.
//
// The input's first line is the query of the click ("x,y" as a browser
// sends it); the rest is the map file: lines of a shape (rect, circle, poly,
// point, default) with a URL and coordinate pairs.  Checked beyond crashes:
// the URL found is one of the words of the file (carriage returns are
// dropped when lines are read).
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/arkhttpl_list.h"
#include "kel/kelmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::scratch_file("image.map");
    fuzz::MemoryBalance balance;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::string query(fuzz::take_head(&rest, '\n'));
    query = query.substr(0, strlen(query.c_str()));
    fuzz::write_file(file, rest);
    // Lines are read without their carriage returns.
    std::string words(rest);
    std::erase(words, '\r');

    for (const char* click : {query.c_str(), static_cast<const char*>(nullptr)}) {
        char* url = map_lookup(file.c_str(), click);
        if (!url) continue;
        fuzz::require(*url != '\0', "an empty region URL");
        fuzz::require(words.find(url) != std::string::npos, "a URL that is not in the file");
        mem_free(url);
    }
    return 0;
}
