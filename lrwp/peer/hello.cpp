// lrwp_hello - an example peer: answers every request of its application
// with a small page that shows the request (method, path, query, posted
// bytes), or with a page of a given size (--size, for benchmarks).
//
//   lrwp_hello --connect 127.0.0.1:8081 --name hello [--host name] [--size N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lrwp/peer/lrwppeer.h"

namespace {

// Replaces four characters by their entities, so that text from the request shows as text and does
// not become markup: a<b turns into a&lt;b. Other bytes, the single quote among them, pass through
// unchanged.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// A variable missing from the request prints as nothing, since get falls back to an empty string.
// The result is a whole CGI-style reply: header line, blank line, body.
std::string page_of(const LrwpRequest& request, long count) {
    std::string page =
        "<html><head><title>Hello from LRWP</title></head><body>\n"
        "<h1>Hello from a long-running web process</h1>\n<p>Request number " +
        std::to_string(count) + ": " + escaped(request.get("REQUEST_METHOD")) + " " +
        escaped(request.get("SCRIPT_NAME")) + escaped(request.get("PATH_INFO")) +
        "</p>\n<p>Query: " + escaped(request.get("QUERY_STRING")) +
        "</p>\n<p>Posted bytes: " + std::to_string(request.body.size()) + "</p>\n</body></html>\n";
    return "Content-Type: text/html\n\n" + page;
}

void usage() {
    fprintf(stderr, "usage: lrwp_hello --connect host:port --name app [--host name] [--size N]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    LrwpPeer peer;
    long size = -1;
    for (int index = 1; index + 1 < argc; index += 2) {
        std::string option = argv[index];
        std::string value = argv[index + 1];
        if (option == "--connect") {
            // The last colon splits host from port, so ::1:8081 gives host ::1 and port 8081.
            size_t colon = value.rfind(':');
            if (colon == std::string::npos) usage();
            peer.server_host = value.substr(0, colon);
            peer.server_port = value.substr(colon + 1);
        } else if (option == "--name") {
            peer.name = value;
        } else if (option == "--host") {
            peer.virtual_host = value;
        } else if (option == "--size") {
            size = atol(value.c_str());
        } else {
            usage();
        }
    }
    if (peer.name.empty()) usage();
    while (!lrwp_connect(peer)) {
        // A refusal by the server is final. Any other failure is tried again after 200 ms, so this
        // program may be started before the server.
        if (peer.error.rfind("ERROR:", 0) == 0) {
            fprintf(stderr, "lrwp_hello: %s\n", peer.error.c_str());
            return 1;
        }
        struct timespec pause = {0, 200000000};
        nanosleep(&pause, nullptr);
    }
    printf("lrwp_hello: serving /%s\n", peer.name.c_str());
    // Output to a pipe or file is block-buffered, and the loop below may block for long; without
    // the flush the line would stay unseen.
    fflush(stdout);
    std::string fixed;
    // -1 means that no size was given, while 0 is a valid size and yields the header with an empty
    // body. The page is built once, outside the request loop.
    if (size >= 0) {
        std::string header = "Content-Type: text/html\n\n";
        fixed = header + std::string(static_cast<size_t>(size), 'x');
    }
    LrwpRequest request;
    // The result of lrwp_reply can be ignored: a failed send closes the socket, and the next
    // lrwp_next_request connects again.
    for (long count = 1; lrwp_next_request(peer, request); count++)
        lrwp_reply(peer, size >= 0 ? fixed : page_of(request, count));
    fprintf(stderr, "lrwp_hello: %s\n", peer.error.c_str());
    return 1;
}
