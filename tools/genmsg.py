#!/usr/bin/env python3
"""genmsg - writes the message modules from one table of event-body layouts.

Each layout is an exdr format string with named fields and the event names
that carry it.  For every layout the modules get a record type and encode,
decode and release operations; for every event name a send_<event> operation.
Plain-text events (a NUL-terminated text, or an empty one) get a send
operation only.  The output is checked in; run this again after changing the
table (from anywhere: paths are taken from this file's place):

    python3 tools/genmsg.py          # rewrites the files
    python3 tools/genmsg.py --check  # exits 1 when a file differs

The output depends on nothing but this table and the repository's
.clang-format (each file is passed through clang-format), so a second run
gives identical files.
"""

import os
import subprocess
import sys
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclass
class Layout:
    stem: str  # lower-case name: record StemMessage, encode_stem, ...
    format: str
    fields: list  # (name, meaning) per field code, in body order
    events: list  # event names that carry this layout
    doc: str = ""


@dataclass
class Text:
    """An event whose body is a NUL-terminated text (empty: one NUL)."""

    event: str
    doc: str
    empty: bool = False


@dataclass
class NoBody:
    event: str
    doc: str


@dataclass
class Module:
    path: str  # header path without extension, from the repository root
    title: str
    purpose: list
    groups: list = field(default_factory=list)  # (heading, [Layout | Text | NoBody])


SOCKET = [
    Layout("sock_read", "dqddq",
           [("timeout", "seconds to wait; 0: none"), ("socket", "socket handle"),
            ("max_size", "most bytes to read"),
            ("min_size", "fewest bytes that complete the read; 0: the maximum"),
            ("tag", "returned unchanged in the reply")],
           ["READ", "READR"],
           "READR stays active and repeats after each completion."),
    Layout("sock_readh", "dqqqq",
           [("timeout", "seconds to wait; 0: none"), ("socket", "socket handle"),
            ("max_size", "most bytes to read"),
            ("min_size", "fewest bytes that complete the read"),
            ("tag", "returned unchanged in the reply")],
           ["READH", "READRH"],
           "READRH stays active and repeats after each completion."),
    Layout("sock_write", "dqmMq",
           [("timeout", "seconds to wait; 0: none"), ("socket", "socket handle"),
            ("size", "bytes to write"), ("data", "the bytes"),
            ("tag", "returned unchanged in the reply")],
           ["WRITE"]),
    Layout("sock_writeh", "dqhHq",
           [("timeout", "seconds to wait; 0: none"), ("socket", "socket handle"),
            ("size", "bytes to write"), ("data", "the bytes"),
            ("tag", "returned unchanged in the reply")],
           ["WRITEH"]),
    Layout("sock_input", "dqq",
           [("timeout", "seconds to wait; 0: none"), ("socket", "socket handle"),
            ("tag", "returned unchanged in the reply")],
           ["INPUT", "INPUTR", "OUTPUT"],
           "Waits for input (INPUTR: repeating) or for room to write."),
    Layout("sock_connect", "dsssdqq",
           [("timeout", "seconds to wait; 0: none"),
            ("type", "\"tcp\" or \"udp\"; any other name is a stream protocol"),
            ("host", "host name; with no service, an address literal of either family"),
            ("service", "service name; when not empty it wins over port and address"),
            ("port", "port number"),
            ("address", "host address, in host order (when host is no address literal)"),
            ("tag", "returned unchanged in the reply")],
           ["CONNECT"]),
    Layout("sock_flush", "q", [("socket", "socket whose requests are all cancelled")],
           ["FLUSH"]),
    Layout("sock_read_ok", "dqmMq",
           [("timeout", "the request's timeout"), ("socket", "socket handle"),
            ("size", "bytes received (or, after a time-out, handled so far)"),
            ("data", "the bytes (the request's buffer)"),
            ("tag", "the request's tag")],
           ["SOCK_READ_OK", "SOCK_TIMEOUT", "SOCK_CLOSED"],
           "SOCK_CLOSED has size 0 and no data when the peer closed during a read\n"
           "or a write."),
    Layout("sock_readh_ok", "dqhHq",
           [("timeout", "the request's timeout"), ("socket", "socket handle"),
            ("size", "bytes received"), ("data", "the bytes"), ("tag", "the request's tag")],
           ["SOCK_READH_OK"]),
    Layout("sock_ok", "qq", [("socket", "socket handle"), ("tag", "the request's tag")],
           ["SOCK_WRITE_OK", "SOCK_WRITEH_OK", "SOCK_INPUT_OK", "SOCK_OUTPUT_OK"],
           "After CONNECT, SOCK_OUTPUT_OK carries the new socket."),
    Layout("sock_error", "sqq",
           [("message", "error text"), ("socket", "socket handle"),
            ("tag", "the request's tag")],
           ["SOCK_ERROR"]),
]

TIMER = [
    Layout("time_alarm", "qqmM",
           [("days", "delay in days"),
            ("csecs", "delay in hundredths of a second (both 0: one hundredth)"),
            ("tag_size", "size of the tag block"), ("tag_data", "tag block")],
           ["ALARM"]),
    Layout("time_wakeup", "qqmM",
           [("date", "PackedDate"), ("time", "PackedTime"),
            ("tag_size", "size of the tag block"), ("tag_data", "tag block")],
           ["WAKEUP"]),
    Layout("time_clock", "qqwmM",
           [("days", "interval in days"), ("csecs", "interval in hundredths of a second"),
            ("cycles", "number of cycles"), ("tag_size", "size of the tag block"),
            ("tag_data", "tag block")],
           ["CLOCK"]),
    Layout("time_reply", "mM",
           [("tag_size", "size of the tag block"),
            ("tag_data", "tag block exactly as given in the request")],
           ["TIME_ALARM"]),
    Text("TIME_ERROR", "the error text (\"Out of memory\")"),
]

TRANSFER = [
    Layout("tran_putb", "qmM",
           [("socket", "socket handle"), ("size", "block size"), ("data", "block")],
           ["PUT_BLOCK"], "Sent as a 2-byte length (network order) and the data."),
    Layout("tran_get", "q", [("socket", "socket handle")], ["GET_BLOCK", "GET_HUGE"],
           "Reads a 2-byte (GET_HUGE: 4-byte) length and then that many bytes."),
    Layout("tran_puth", "qhH",
           [("socket", "socket handle"), ("size", "block size"), ("data", "block")],
           ["PUT_HUGE"], "Sent as a 4-byte length and the data."),
    Layout("tran_file", "qs", [("socket", "socket handle"), ("filename", "file name")],
           ["PUT_FILE", "GET_FILE"]),
    Layout("tran_slice", "qsQQ",
           [("socket", "socket handle"), ("filename", "file name"),
            ("start", "start offset"), ("count", "byte count; 0: to the end of the file")],
           ["PUT_SLICE", "GET_SLICE"]),
    Layout("tran_text", "qsdQQ",
           [("socket", "socket handle"), ("filename", "file name"),
            ("text", "text flag: line ends converted"), ("start", "start offset"),
            ("count", "byte count; 0: to the end of the file")],
           ["PUT_TEXT", "GET_TEXT"]),
    Layout("tran_append", "qsd",
           [("socket", "socket handle"), ("filename", "file name"),
            ("binary", "binary flag; 0: text")],
           ["GET_APPEND"]),
    NoBody("COMMIT", "asks for TRAN_CLOSED once no transfer is left"),
    Layout("tran_putb_ok", "d", [("size", "size sent")], ["TRAN_PUTB_OK"]),
    Layout("tran_getb_ok", "mM", [("size", "block size"), ("data", "block")],
           ["TRAN_GETB_OK"]),
    Layout("tran_size", "Q", [("size", "bytes sent or received")],
           ["TRAN_PUTH_OK", "TRAN_PUTF_OK", "TRAN_GETF_OK"]),
    Layout("tran_geth_ok", "hH", [("size", "block size"), ("data", "block")],
           ["TRAN_GETH_OK"]),
    Text("TRAN_CLOSED", "the peer closed the connection", empty=True),
    Text("TRAN_ERROR", "the error text"),
]

FTP_DATA = [
    Layout("ftpd_passive", "qdss",
           [("control", "control connection's thread number"), ("port", "first data port"),
            ("address", "the client's address (either family): the one that may connect"),
            ("bind", "the address to listen on; empty: every IPv4 address")],
           ["FTPD_PASSIVE"]),
    Layout("ftpd_file", "qddsQsd",
           [("control", "control connection's thread number"),
            ("passive", "passive flag"), ("file_type", "file type; 1: ASCII"),
            ("filename", "file name"), ("offset", "restart offset"),
            ("address", "active: the address to connect to (either family)"),
            ("port", "data port")],
           ["FTPD_PUT_FILE", "FTPD_GET_FILE"]),
    Layout("ftpd_append", "qddssd",
           [("control", "control connection's thread number"),
            ("passive", "passive flag"), ("file_type", "file type; 1: ASCII"),
            ("filename", "file name"),
            ("address", "active: the address to connect to (either family)"),
            ("port", "data port")],
           ["FTPD_APPEND_FILE"]),
    Layout("ftpd_abort", "q", [("control", "control connection's thread number")],
           ["FTPD_ABORT"]),
    Layout("ftpd_pass_ok", "qd",
           [("address", "the client's IPv4 address that may connect; 0 for IPv6"),
            ("port", "port it listens on")],
           ["FTPD_PASS_OK"]),
    Text("FTPD_CLOSECTRL", "sent straight to the data thread; the body is not read",
         empty=True),
    Text("FTPD_CONNECTED", "reply", empty=True),
    Text("FTPD_END", "reply", empty=True),
    Text("FTPD_ERROR", "reply", empty=True),
    Text("FTPD_ABORTED", "reply", empty=True),
]

EXTENSIONS = [
    Layout("wsx_install", "sss",
           [("virtual_host", "virtual host name; empty or null: any host"),
            ("path", "URL path prefix"), ("agent", "agent name")],
           ["WSX_INSTALL"]),
    Layout("wsx_cancel", "ss",
           [("virtual_host", "virtual host name"), ("path", "URL path prefix")],
           ["WSX_CANCEL"]),
    Layout("wsx_request", "sssssmMmM",
           [("request_url", "request URL path"), ("query", "query string"),
            ("virtual_host", "virtual host name; null for the default host"),
            ("file_name", "the request's file-name field (the URL path)"),
            ("post_data", "posted data, or \"@\" and the name of a file that holds it"),
            ("env_size", "size of the environment block"),
            ("env_data", "CGI variables as name=value strings, each ended by a NUL"),
            ("config_size", "size of the configuration block"),
            ("config_data", "the virtual host's configuration table in the same form")],
           ["WSX_REQUEST"]),
    Layout("wsx_text", "s", [("text", "reply text (WSX_REDIRECT: the URL)")],
           ["WSX_OK", "WSX_MULTIPART", "WSX_REDIRECT", "WSX_RESTART", "WSX_KILL"],
           "WSX_MULTIPART: more parts follow; WSX_RESTART and WSX_KILL restart or\n"
           "stop the server afterwards."),
    Layout("wsx_bin", "hM", [("size", "reply size"), ("data", "reply data")],
           ["WSX_BIN", "WSX_MBIN"], "WSX_MBIN: one binary part; more parts follow."),
    Layout("wsx_error", "d", [("code", "index into the HTTP reply-code table")],
           ["WSX_ERROR"]),
]

SSL = [
    Layout("ssl_open", "s", [("config_file", "name of the SSL configuration file")],
           ["SSL_OPEN"]),
    Layout("ssl_accept", "qssd",
           [("socket", "socket handle"),
            ("user", "client certificate subject; null when the client sent none"),
            ("cipher", "protocol name and cipher name joined by \": \""),
            ("reserved", "always 0")],
           ["SSL_ACCEPT"]),
    Layout("ssl_read_request", "q", [("size", "most bytes to read")], ["SSL_READ_REQUEST"]),
    Layout("ssl_write_request", "dqmMq",
           [("timeout", "seconds to wait; 0: none"), ("socket", "socket handle"),
            ("size", "bytes to write"), ("data", "the bytes"),
            ("tag", "returned unchanged in the reply")],
           ["SSL_WRITE_REQUEST"]),
    Layout("ssl_put_slice", "qsqq",
           [("socket", "socket handle"), ("filename", "file name"),
            ("start", "start offset"), ("count", "byte count; 0: to the end of the file")],
           ["SSL_PUT_SLICE"]),
    Layout("ssl_read_ok", "mM", [("size", "bytes read"), ("data", "the bytes")],
           ["SSL_READ_OK"]),
    Layout("ssl_write_ok", "qq", [("socket", "socket handle"), ("tag", "the request's tag")],
           ["SSL_WRITE_OK"]),
    Layout("ssl_putf_ok", "q", [("size", "bytes sent")], ["SSL_PUTF_OK"]),
    Layout("ssl_error", "q", [("sent", "file bytes sent before the failure; 0: none")], ["SSL_ERROR"]),
    Text("SSL_CLOSE", "ends the connection", empty=True),
]

XLOG = [
    Layout("xlog_set_rdns", "ssBB",
           [("primary_server", "rdns:primary-server"),
            ("secondary_server", "rdns:secondary-server"),
            ("recurse_lookups", "1 when rdns:recurse-lookups is \"1\""),
            ("debug", "1 when rdns:debug is \"1\"")],
           ["SET_RDNS"]),
    Layout("xlog_open", "ssssssssssB",
           [("log_dir", "server:log-dir"), ("filename", "the log section's filename"),
            ("format", "format"), ("cycle", "cycle"), ("cycle_how", "cycle-how"),
            ("cycle_time", "cycle-time"), ("cycle_day", "cycle-day"),
            ("cycle_size", "cycle-size"), ("cycle_lines", "cycle-lines"),
            ("cycle_arg", "cycle-arg"), ("translate", "1 when translate is \"1\"")],
           ["OPEN"]),
    Layout("xlog_log", "sssssssqqqssss",
           [("client", "client address"), ("server", "server address"),
            ("user", "user name"), ("service", "\"HTTP\" or \"FTP\""),
            ("request", "request line (FTP: ftp:// URL of the file)"),
            ("method", "method (FTP: the request text)"),
            ("status", "status or reply code"), ("received", "bytes received"),
            ("sent", "bytes sent"), ("duration", "duration in milliseconds"),
            ("referer", "Referer value (FTP: \"-\")"),
            ("agent", "User-Agent value (FTP: \"FTP client\")"),
            ("file", "file name"), ("vhost", "virtual-host name")],
           ["LOG"]),
    Text("CLOSE", "sent by each binding that created its thread", empty=True),
]

MODULES = [
    Module("agents/arkmsg", "arkmsg - the message catalogue of the kernel's standard agents.",
           ["Bodies of the socket, timer, transfer and FTP data agents and of the web",
            "server extensions (WSX), sent and read by every agent."],
           [("Socket agent", SOCKET), ("Timer agent", TIMER), ("Transfer agent", TRANSFER),
            ("FTP data agent", FTP_DATA), ("Web server extensions", EXTENSIONS)]),
    Module("agents/arksslm", "arksslm - the messages of the SSL agent.",
           ["Requests to the SSL agent and its replies; the HTTP client threads of",
            "HTTPS connections read and write through them."],
           [("SSL agent", SSL)]),
    Module("http/tvxlogm", "tvxlogm - the messages owed to an extended-log agent.",
           ["What the HTTP and FTP agents send to a tvxlog thread when that agent is",
            "declared: SET_RDNS, OPEN, LOG per request, CLOSE; nothing comes back."],
           [("Extended-log agent", XLOG)]),
]

# Types of a field code: in the record, as an encode/send parameter.
RECORD_TYPE = {"c": "uint8_t", "b": "uint8_t", "d": "uint16_t", "w": "uint16_t",
               "B": "uint16_t", "m": "uint16_t", "l": "uint32_t", "q": "uint32_t",
               "Q": "uint64_t", "h": "uint32_t", "s": "char*", "M": "unsigned char*", "H": "unsigned char*"}
PARAM_TYPE = dict(RECORD_TYPE, m="size_t", h="size_t", s="const char*", M="const void*",
                  H="const void*")
POINTERS = "sMH"

STAMP = "// Generated by tools/genmsg.py from its table of layouts; do not edit."
ROUTING = ("QueueId to, QueueId from, const char* accept, const char* reject,"
           " const char* expire, uint16_t event_timeout")
ROUTING_ARGS = "accept, reject, expire, event_timeout"


def camel(stem):
    return "".join(part.capitalize() for part in stem.split("_")) + "Message"


def codes(layout):
    result = [c for c in layout.format if c in RECORD_TYPE]
    assert len(result) == len(layout.fields), layout.stem
    return result


def params(layout):
    return ", ".join(f"{PARAM_TYPE[c]} {name}" for c, (name, _) in zip(codes(layout),
                                                                      layout.fields))


def names(layout):
    return ", ".join(name for name, _ in layout.fields)


def format_constant(layout):
    return layout.stem.upper() + "_FORMAT"


def comment(lines, indent=""):
    return [f"{indent}// {line}".rstrip() for line in lines]


def header_layout(layout):
    record = camel(layout.stem)
    out = [""]
    events = ", ".join(layout.events)
    out += comment([f"{events}: \"{layout.format}\"."] +
                   (layout.doc.split("\n") if layout.doc else []))
    out.append(f"inline constexpr char {format_constant(layout)}[] = \"{layout.format}\";")
    out.append(f"struct {record} {{")
    for code, (name, meaning) in zip(codes(layout), layout.fields):
        out.append(f"    {RECORD_TYPE[code]} {name};  // {meaning}")
    out.append("};")
    out.append(f"size_t encode_{layout.stem}(unsigned char** body, {params(layout)});")
    out.append(f"int decode_{layout.stem}(const void* body, size_t size, {record}** record);")
    out.append(f"void release_{layout.stem}({record}** record);")
    for event in layout.events:
        out.append(f"int send_{event.lower()}({ROUTING}, {params(layout)});")
    return out


def header_text(item):
    out = [""]
    if isinstance(item, NoBody):
        out += comment([f"{item.event} (no body): {item.doc}."])
        out.append(f"int send_{item.event.lower()}({ROUTING});")
    elif item.empty:
        out += comment([f"{item.event} (empty text): {item.doc}."])
        out.append(f"int send_{item.event.lower()}({ROUTING});")
    else:
        out += comment([f"{item.event} (plain text): {item.doc}; a null text is sent empty."])
        out.append(f"int send_{item.event.lower()}({ROUTING}, const char* text);")
    return out


def header(module):
    stem = os.path.basename(module.path)
    out = [f"// {module.title}", "//"]
    out += comment(module.purpose)
    out += comment([
        "Per layout: its format, a record with one field per code, encode (a tracked",
        "body; 0 if it cannot be built), decode (a tracked record owning its strings",
        "and blocks; -1 if short of memory or of body) and release.  Each",
        "send_<event> returns send_event's result, or -1 if no body could be built.",
    ])
    out.append(STAMP)
    out += ["#pragma once", "", "#include <cstddef>", "#include <cstdint>", "",
            "#include \"kernel/arklib.h\""]
    for heading, items in module.groups:
        out += ["", f"// ---- {heading} " + "-" * (88 - len(heading))]
        for item in items:
            out += header_layout(item) if isinstance(item, Layout) else header_text(item)
    return "\n".join(out) + "\n", stem


def m_checks(layout):
    checks = [name for c, (name, _) in zip(codes(layout), layout.fields) if c == "m"]
    return [f"    if ({name} > 0xFFFF) return 0;  // a 16-bit size cannot carry it"
            for name in checks]


def source_layout(layout):
    record = camel(layout.stem)
    fmt = format_constant(layout)
    out = ["", f"size_t encode_{layout.stem}(unsigned char** body, {params(layout)}) {{",
           "    kel_assert(body != nullptr);", "    *body = nullptr;"]
    out += m_checks(layout)
    out += [f"    size_t body_size = exdr_put(nullptr, {fmt}, {names(layout)});",
            "    *body = static_cast<unsigned char*>(mem_alloc(body_size));",
            "    if (!*body) return 0;",
            f"    exdr_put(*body, {fmt}, {names(layout)});",
            "    return body_size;", "}", ""]
    targets = ", ".join(f"&message->{name}" for name, _ in layout.fields)
    out += [f"int decode_{layout.stem}(const void* body, size_t size, {record}** record) {{",
            "    kel_assert(record != nullptr);",
            f"    {record}* message = mem_new({record});",
            "    *record = message;",
            "    if (!message) return -1;",
            f"    if (exdr_get(body, size, {fmt}, {targets}) == 0) return 0;",
            "    mem_free(message);",
            "    *record = nullptr;",
            "    return -1;", "}", ""]
    owned = [name for c, (name, _) in zip(codes(layout), layout.fields) if c in POINTERS]
    out += [f"void release_{layout.stem}({record}** record) {{",
            "    kel_assert(record != nullptr);",
            "    if (!*record) return;"]
    if owned:
        pointers = ", ".join(f"(*record)->{name}" for name in owned)
        out.append(f"    exdr_free_all({{{pointers}}});")
    out += ["    mem_free(*record);", "    *record = nullptr;", "}"]
    width = fixed_width(layout)
    for event in layout.events:
        out += ["", f"int send_{event.lower()}({ROUTING}, {params(layout)}) {{"]
        if width:
            # Numbers only: the body is encoded on the stack, not allocated.
            out += [f"    unsigned char body[{width}];  // fixed-width fields only",
                    f"    size_t body_size = exdr_put(body, {fmt}, {names(layout)});",
                    "    kel_assert(body_size == sizeof body);",
                    f"    return send_event(to, from, \"{event}\", body, body_size, "
                    f"{ROUTING_ARGS});",
                    "}"]
        else:
            out += ["    unsigned char* body = nullptr;",
                    f"    size_t body_size = encode_{layout.stem}(&body, {names(layout)});",
                    f"    return send_body(to, from, \"{event}\", body, body_size, "
                    f"{ROUTING_ARGS});",
                    "}"]
    return out


# Bytes of the fixed-width field codes of exdr.
FIXED_WIDTHS = {"c": 1, "b": 1, "d": 2, "w": 2, "B": 2, "l": 4, "q": 4, "Q": 8}


def fixed_width(layout):
    """The body size of a layout made of fixed-width numbers only, else 0."""
    layout_codes = codes(layout)
    if not layout_codes or any(c not in FIXED_WIDTHS for c in layout_codes):
        return 0
    return sum(FIXED_WIDTHS[c] for c in layout_codes)


def source_text(item):
    name = item.event.lower()
    if isinstance(item, NoBody):
        return ["", f"int send_{name}({ROUTING}) {{",
                f"    return send_event(to, from, \"{item.event}\", nullptr, 0, {ROUTING_ARGS});",
                "}"]
    if item.empty:
        return ["", f"int send_{name}({ROUTING}) {{",
                f"    return send_text_body(to, from, \"{item.event}\", nullptr, {ROUTING_ARGS});",
                "}"]
    return ["", f"int send_{name}({ROUTING}, const char* text) {{",
            f"    return send_text_body(to, from, \"{item.event}\", text, {ROUTING_ARGS});", "}"]


def has(module, kind):
    return any(isinstance(item, kind) for _, items in module.groups for item in items)


BODY_HELPER = """
// Sends an encoded body and frees it; a size of 0 means it could not be built.
int send_body(QueueId to, QueueId from, const char* event, unsigned char* body, size_t body_size,
              const char* accept, const char* reject, const char* expire,
              uint16_t event_timeout) {
    if (body_size == 0) return -1;
    int result =
        send_event(to, from, event, body, body_size, accept, reject, expire, event_timeout);
    mem_free(body);
    return result;
}"""

TEXT_HELPER = """
// Sends a NUL-terminated text as the body; a null text is sent as one NUL.
int send_text_body(QueueId to, QueueId from, const char* event, const char* text,
                   const char* accept, const char* reject, const char* expire,
                   uint16_t event_timeout) {
    if (!text) text = "";
    return send_event(to, from, event, text, strlen(text) + 1, accept, reject, expire,
                      event_timeout);
}"""


def source(module, stem):
    out = [f"// {module.title}", "//",
           "// Encode, decode, release and send operations of each layout (see",
           f"// {stem}.h); every body and record comes from the tracking allocator.",
           STAMP, f"#include \"{module.path}.h\"", ""]
    includes = ["#include <cstring>", "", "#include \"kel/kelassert.h\"",
                "#include \"kel/kelexdr.h\"", "#include \"kel/kelmem.h\""]
    out += includes
    helpers = []
    if has(module, Layout):
        helpers += BODY_HELPER.split("\n")
    if has(module, Text):
        helpers += TEXT_HELPER.split("\n")
    if helpers:
        out += ["", "namespace {"] + helpers + ["", "}  // namespace"]
    for heading, items in module.groups:
        out += ["", f"// ---- {heading} " + "-" * (88 - len(heading))]
        for item in items:
            out += source_layout(item) if isinstance(item, Layout) else source_text(item)
    return "\n".join(out) + "\n"


def formatted(relative, text):
    return subprocess.run(["clang-format", "--style=file", f"--assume-filename={relative}"],
                          input=text, capture_output=True, text=True, check=True,
                          cwd=ROOT).stdout


def outputs():
    for module in MODULES:
        text, stem = header(module)
        yield module.path + ".h", formatted(module.path + ".h", text)
        yield module.path + ".cpp", formatted(module.path + ".cpp", source(module, stem))


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    for relative, text in outputs():
        path = os.path.join(ROOT, relative)
        old = open(path).read() if os.path.exists(path) else None
        if old == text:
            continue
        stale.append(relative)
        if not check:
            with open(path, "w") as handle:
                handle.write(text)
    if check and stale:
        print("out of date: " + " ".join(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
