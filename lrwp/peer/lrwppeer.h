// lrwppeer - a small blocking client library for programs that answer web
// requests through the Tarvex/Pro gateway for long-running web processes.
//
// A program connects to the server's LRWP port, registers an application
// name (the URL prefix it answers, for one virtual host or for every host)
// and then loops: take the next request (its CGI variables and posted
// body), answer it with a CGI-style reply (header lines, a blank line, the
// body; or a body alone, which the server sends as text/html).  Several
// copies of one program may register the same name and share its requests.
// When the server goes away (a restart), the next call to
// lrwp_next_request connects and registers again by itself.
//
// Plain blocking sockets; one peer per thread of the program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LrwpPeer {
    std::string server_host = "127.0.0.1";
    std::string server_port = "81";
    std::string name;          // application name: URL prefix without "/"
    std::string virtual_host;  // empty: every host
    bool reconnect = true;     // lrwp_next_request reconnects after a loss
    double retry_seconds = 0.2;
    int socket = -1;
    std::string error;  // the last failure, as text
};

struct LrwpRequest {
    std::vector<std::pair<std::string, std::string>> environment;  // in the server's order
    std::string body;                                              // posted data

    // The variable's value, or the default when it is absent.
    std::string_view get(std::string_view name, std::string_view fallback = "") const;
};

// Connects and registers; false with peer.error set ("ERROR: ..." when the
// server refused the registration).
bool lrwp_connect(LrwpPeer& peer);

// Waits for the next request.  False only when the connection is lost and
// reconnecting is off or was refused by the server (peer.error tells why).
bool lrwp_next_request(LrwpPeer& peer, LrwpRequest& request);

// Answers the request taken last: the reply of any size up to 999,999,999
// bytes, sent as its size field and its bytes.  False when it cannot be
// sent (the connection is then closed; the next lrwp_next_request
// reconnects).
bool lrwp_reply(LrwpPeer& peer, std::string_view reply);

// The same reply given in pieces: the size first, then the pieces, whose
// sizes must add up to it (replies larger than the program's memory).
bool lrwp_reply_begin(LrwpPeer& peer, size_t size);
bool lrwp_reply_write(LrwpPeer& peer, std::string_view piece);

void lrwp_close(LrwpPeer& peer);
