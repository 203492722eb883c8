// arkhttp_dialog - the dialog of the HTTP agent as data: its events, its
// action modules by name, and the dialog text.
//
// Client states marked "(common)" take the common client block, a dialog
// fragment (every error answer, socket failure and time-out ends the
// connection) for the events they do not list themselves.
//
// While a program runs, its end arrives as Ok-Event (the socket agent's
// reply to the watch on the child's pidfd) as well as being checked on
// every Timer-Event, so the answer never waits for the next alarm.
#include <iterator>

#include "http/arkhttp_modules.h"

namespace {

// Pairs each event name used in kDialogText with the constant the C++ code uses for it, so the
// spelling here and in the text must agree character for character. The pairing is by row, and the
// rows are not in strict alphabetical order: Wsx-Event stands before Wsx-Cancel-Event. An event
// needs a place in the text as well as a row. The Defaults state names all 48 events once, 8 with
// actions and 40 in the list that does nothing, so a new event belongs there too, besides the
// states that act on it.
constexpr DialogEvent kEvents[] = {
    {"Bad-Request-Event", bad_request_event},
    {"Binary-Event", binary_event},
    {"Cancel-Event", cancel_event},
    {"Cgi-Event", cgi_event},
    {"Client-Event", client_event},
    {"Close-Event", close_event},
    {"Directory-Event", directory_event},
    {"Error-Event", error_event},
    {"Exception-Event", exception_event},
    {"Executable-Event", executable_event},
    {"Fatal-Event", fatal_event},
    {"File-Event", file_event},
    {"Filter-Event", filter_event},
    {"Finished-Event", finished_event},
    {"Forbidden-Event", forbidden_event},
    {"Get-Request-Event", get_request_event},
    {"Html-Event", html_event},
    {"Imap-Event", imap_event},
    {"Internal-Error-Event", internal_error_event},
    {"Kill-Event", kill_event},
    {"Master-Event", master_event},
    {"More-Event", more_event},
    {"Multi-Event", multi_event},
    {"Multibin-Event", multibin_event},
    {"New-Ssl-Client-Event", new_ssl_client_event},
    {"Not-Found-Event", not_found_event},
    {"Not-Implemented-Event", not_implemented_event},
    {"Ok-Event", ok_event},
    {"Overloaded-Event", overloaded_event},
    {"Post-Event", post_event},
    {"Post-Request-Event", post_request_event},
    {"Redirect-Event", redirect_event},
    {"Restart-Event", restart_event},
    {"Restart-Failed-Event", restart_failed_event},
    {"Send-Header-Event", send_header_event},
    {"Shutdown-Event", shutdown_event},
    {"Sock-Closed-Event", sock_closed_event},
    {"Sock-Error-Event", sock_error_event},
    {"Sock-Retry-Event", sock_retry_event},
    {"Sock-Timeout-Event", sock_timeout_event},
    {"Ssl-Error-Event", ssl_error_event},
    {"Timer-Event", timer_event},
    {"Too-Large-Event", too_large_event},
    {"Unauthorized-Event", unauthorized_event},
    {"Update-Request-Event", update_request_event},
    {"Wsx-Event", wsx_event},
    {"Wsx-Cancel-Event", wsx_cancel_event},
    {"Wsx-Install-Event", wsx_install_event},
};
// Stops the build when the number of rows and the event count from the header drift apart, for
// example when an event is added there without a name here. With the present 48 rows the count has
// to be 48. Only the number is compared: a row entered twice while another is left out, or a name
// set beside the wrong constant, still compiles, so check the pairs by eye when editing.
static_assert(std::size(kEvents) == arkhttp_event_count);

// Binds the module names on the "+" lines of the dialog to the functions that do the work. Row
// order has no bearing on the order of execution, which the "+" lines under an event give: on
// Restart-Event, Check-New-Configuration stands before Reload-Main-Configuration, though their
// rows here are far apart. Some functions carry a _module suffix that the dialog name lacks, as
// with Load-Virtual-Hosts. No assertion guards this table's size, so renaming a module means
// changing both its row and each place the text uses it. One row serves many states; Get-Url-Type
// is used by GET, POST and update requests alike.
constexpr DialogModule kModules[] = {
    {"Accept-Client-Connection", accept_client_connection},
    {"Cancel-Wsx-Alias", cancel_wsx_alias_module},
    {"Check-Client-Ip-Allowed", check_client_ip_allowed},
    {"Check-File-Or-Directory", check_file_or_directory_module},
    {"Check-If-Keep-Alive", check_if_keep_alive},
    {"Check-If-Keep-Alive-After-Error", check_if_keep_alive_after_error},
    {"Check-If-Post-Data-Complete", check_if_post_data_complete},
    {"Check-If-Protected", check_if_protected_module},
    {"Check-If-Request-Complete", check_if_request_complete},
    {"Check-If-Send-File", check_if_send_file},
    {"Check-Rootdir-Exists", check_rootdir_exists},
    {"Check-Socket-Type", check_socket_type},
    {"Close-Child-Process", close_child_process},
    {"Create-Cgi-Process", create_cgi_process},
    {"Create-Filter-Process", create_filter_process},
    {"Create-Ssl-Child-Thread", create_ssl_child_thread},
    {"Flush-Socket-Requests", flush_socket_requests},
    {"Check-New-Configuration", check_new_configuration},
    {"Free-All-Server-Resources", free_all_server_resources},
    {"Get-Default-Web-Page", get_default_web_page},
    {"Get-Url-From-Map", get_url_from_map},
    {"Get-Url-Type", get_url_type},
    {"Get-Wsx-Bin-Return-Fields", get_wsx_bin_return_fields},
    {"Get-Wsx-Error-Fields", get_wsx_error_fields},
    {"Get-Wsx-Redirect-Fields", get_wsx_redirect_fields},
    {"Get-Wsx-Return-Fields", get_wsx_return_fields},
    {"Install-Wsx-Alias", install_wsx_alias_module},
    {"Load-Virtual-Hosts", load_virtual_hosts_module},
    {"Make-Directory-Listing", make_directory_listing_module},
    {"Open-Master-Socket", open_master_socket},
    {"Open-Server-Log-File", open_server_log_file},
    {"Reload-Main-Configuration", reload_main_configuration},
    {"Open-Ssl-Socket-If-Needed", open_ssl_socket_if_needed},
    {"Parse-Http-Request", parse_http_request},
    {"Partial-Clear-Http-Context", partial_clear_http_context},
    {"Pass-Request-To-Wsx-Agent", pass_request_to_wsx_agent},
    {"Prepare-Client-Thread", prepare_client_thread},
    {"Prepare-To-Read-Request", prepare_to_read_request},
    {"Read-Http-Posted-Data", read_http_posted_data},
    {"Read-Http-Request-Next", read_http_request_next},
    {"Read-Input-From-Socket", read_input_from_socket},
    {"Reload-Config-If-Needed", reload_config_if_needed},
    {"Reparse-Http-Body", reparse_http_body},
    {"Reparse-Process-Output", reparse_process_output},
    {"Resolve-Virtual-Hostname", resolve_virtual_hostname},
    {"Restart-Ftp-Server-If-Reqd", restart_ftp_server_if_reqd},
    {"Restart-Ssl-Agent-If-Reqd", restart_ssl_agent_if_reqd},
    {"Send-File-To-Browser", send_file_to_browser},
    {"Send-Master-Thread-Restart", send_master_thread_restart},
    {"Send-Master-Thread-Shutdown", send_master_thread_shutdown},
    {"Set-Server-Process-State", set_server_process_state},
    {"Shutdown-The-Application", shutdown_the_application},
    {"Signal-Bad-Request", signal_bad_request},
    {"Signal-Closing-Server", signal_closing_server},
    {"Signal-Restart-Complete", signal_restart_complete},
    {"Signal-Restarting", signal_restarting},
    {"Signal-Internal-Error", signal_internal_error},
    {"Signal-Not-Implemented", signal_not_implemented},
    {"Signal-Overloaded", signal_overloaded},
    {"Signal-Socket-Closed", signal_socket_closed},
    {"Signal-Socket-Error", signal_socket_error},
    {"Signal-Too-Large", signal_too_large},
    {"Signal-Url-Forbidden", signal_url_forbidden},
    {"Signal-Url-Not-Found", signal_url_not_found},
    {"Signal-Url-Unauthorized", signal_url_unauthorized},
    {"Terminate-The-Thread", terminate_the_thread},
    {"Update-Resource-From-Request", update_resource_from_request},
    {"Wait-For-Socket-Input", wait_for_socket_input},
    {"Wait-Process-End", wait_process_end},
    {"Write-Http-Body", write_http_body},
    {"Write-Http-Header", write_http_header},
};

// The dialog as written.
constexpr const char* kDialogText = R"(
After-Init:
    (--) Master-Event                         -> Master-Input
          + Open-Server-Log-File
          + Load-Virtual-Hosts
          + Check-Rootdir-Exists
          + Open-Ssl-Socket-If-Needed
          + Open-Master-Socket
          + Set-Server-Process-State
          + Wait-For-Socket-Input
    (--) Sock-Retry-Event                     -> Master-Input
          + Open-Master-Socket
          + Set-Server-Process-State
          + Wait-For-Socket-Input
    (--) Client-Event                         -> Client-Input
          + Prepare-Client-Thread
          + Prepare-To-Read-Request
          + Read-Input-From-Socket

Master-Input:
    (--) Ok-Event                             -> Master-Input
          + Accept-Client-Connection
          + Wait-For-Socket-Input
    (--) New-Ssl-Client-Event                 -> Master-Input
          + Create-Ssl-Child-Thread
    (--) Timer-Event                          -> Master-Input
          + Reload-Config-If-Needed
    (--) Wsx-Install-Event                    -> Master-Input
          + Install-Wsx-Alias
    (--) Wsx-Cancel-Event                     -> Master-Input
          + Cancel-Wsx-Alias
    (--) Cancel-Event                         -> Master-Input
    (--) Sock-Retry-Event                     -> Master-Input
          + Open-Master-Socket
          + Wait-For-Socket-Input
    ! A restart keeps the listening socket and every connection: the new
    ! configuration serves each request that begins after it, and requests
    ! being answered finish under the configuration they began with.
    (--) Restart-Event                        -> Master-Input
          + Signal-Restarting
          + Check-New-Configuration
          + Reload-Main-Configuration
          + Load-Virtual-Hosts
          + Restart-Ftp-Server-If-Reqd
          + Restart-Ssl-Agent-If-Reqd
          + Open-Ssl-Socket-If-Needed
          + Signal-Restart-Complete
    (--) Restart-Failed-Event                 -> Master-Input
    (--) Sock-Closed-Event                    -> End-Thread
          + Signal-Socket-Closed
          + Check-Socket-Type

! The common client block: in every client state marked (common), these
! events have these actions and leave the state unchanged.  Redirects,
! refusals and missing files end an HTTP/1.0 connection; an HTTP/1.1 one
! that read its request whole goes on to the next request.
(common):
    (--) Bad-Request-Event                    -> Request-Finished
          + Signal-Bad-Request
          + Check-If-Keep-Alive-After-Error
    (--) Error-Event                          -> Request-Finished
          + Write-Http-Header
          + Check-If-Keep-Alive-After-Error
    (--) Forbidden-Event                      -> Request-Finished
          + Signal-Url-Forbidden
          + Check-If-Keep-Alive-After-Error
    (--) Internal-Error-Event                 ->
          + Signal-Internal-Error
          + Terminate-The-Thread
    (--) Not-Found-Event                      -> Request-Finished
          + Signal-Url-Not-Found
          + Check-If-Keep-Alive-After-Error
    (--) Not-Implemented-Event                ->
          + Signal-Not-Implemented
          + Terminate-The-Thread
    (--) Overloaded-Event                     ->
          + Signal-Overloaded
          + Terminate-The-Thread
    (--) Too-Large-Event                      ->
          + Signal-Too-Large
          + Terminate-The-Thread
    (--) Unauthorized-Event                   -> Request-Finished
          + Signal-Url-Unauthorized
          + Check-If-Keep-Alive-After-Error
    (--) Sock-Error-Event                     ->
          + Signal-Socket-Error
          + Terminate-The-Thread
    (--) Sock-Closed-Event, Sock-Retry-Event, Sock-Timeout-Event, Ssl-Error-Event ->
          + Terminate-The-Thread

Client:
    (common)

Client-Input:
    (--) Ok-Event                             -> Have-Client-Request
          + Read-Http-Request-Next
          + Check-If-Request-Complete
    (--) Sock-Retry-Event                     -> Client-Input
          + Read-Input-From-Socket
    (common)

Have-Client-Request:
    (--) Finished-Event                       -> Execute-Http-Request
          + Parse-Http-Request
          + Resolve-Virtual-Hostname
          + Check-Client-Ip-Allowed
    (--) More-Event                           -> Client-Input
          + Read-Input-From-Socket
    (--) Post-Event                           -> Have-Client-Post
          + Check-If-Post-Data-Complete
    (common)

Client-Input-Post:
    (--) Ok-Event                             -> Have-Client-Post
          + Read-Http-Posted-Data
          + Check-If-Post-Data-Complete
    (--) Sock-Retry-Event                     -> Client-Input-Post
          + Read-Input-From-Socket
    (common)

Have-Client-Post:
    (--) Finished-Event                       -> Execute-Http-Request
          + Parse-Http-Request
          + Resolve-Virtual-Hostname
          + Check-Client-Ip-Allowed
    (--) More-Event                           -> Client-Input-Post
          + Read-Input-From-Socket
    (common)

Execute-Http-Request:
    (--) Get-Request-Event                    -> Process-Http-Get
          + Get-Url-Type
    (--) Post-Request-Event                   -> Process-Http-Post
          + Get-Url-Type
    (--) Update-Request-Event                 -> Process-Http-Update
          + Get-Url-Type
    (common)

Process-Http-Get:
    (--) Html-Event                           -> Have-Type-Of-Get
          + Check-File-Or-Directory
    (--) Cgi-Event                            -> Have-Type-Of-Cgi
          + Check-File-Or-Directory
    (--) Filter-Event                         -> Have-Type-Of-Filter
          + Check-File-Or-Directory
    (--) Imap-Event                           -> Request-Finished
          + Get-Url-From-Map
          + Write-Http-Header
          + Check-If-Keep-Alive
    (--) Wsx-Event                            -> Trying-To-Get-Wsx
          + Check-If-Protected
    (common)

Have-Type-Of-Get:
    (--) File-Event, Executable-Event         -> Trying-To-Get-File
          + Check-If-Protected
    (--) Directory-Event                      -> Trying-To-Get-Dir
          + Check-If-Protected
    (common)

Trying-To-Get-File:
    (--) Ok-Event                             -> After-Sending-File
          + Check-If-Send-File
          + Write-Http-Header
          + Send-File-To-Browser
    (--) Send-Header-Event                    -> Request-Finished
          + Write-Http-Header
          + Check-If-Keep-Alive
    (common)

Process-Http-Post:
    (--) Cgi-Event                            -> Have-Type-Of-Cgi
          + Check-File-Or-Directory
    (--) Filter-Event                         -> Have-Type-Of-Filter
          + Check-File-Or-Directory
    (--) Wsx-Event                            -> Trying-To-Get-Wsx
          + Check-If-Protected
    (--) Html-Event, Imap-Event               -> Request-Finished
          + Signal-Bad-Request
          + Check-If-Keep-Alive-After-Error
    (common)

Process-Http-Update:
    (--) Html-Event                           -> Have-Type-Of-Update
          + Check-File-Or-Directory
    (--) Cgi-Event, Filter-Event, Imap-Event, Wsx-Event -> Request-Finished
          + Signal-Bad-Request
          + Check-If-Keep-Alive-After-Error
    (common)

Have-Type-Of-Update:
    (--) File-Event, Not-Found-Event          -> Trying-To-Update
          + Check-If-Protected
    (--) Directory-Event, Executable-Event    -> Request-Finished
          + Signal-Url-Forbidden
          + Check-If-Keep-Alive-After-Error
    (common)

Trying-To-Update:
    (--) Ok-Event                             -> Request-Finished
          + Update-Resource-From-Request
          + Write-Http-Header
          + Check-If-Keep-Alive
    (common)

After-Sending-File:
    (--) Finished-Event                       -> Request-Finished
          + Check-If-Keep-Alive
    (common)

Trying-To-Get-Dir:
    (--) Ok-Event                             -> Have-Default
          + Get-Default-Web-Page
    (common)

Have-Default:
    (--) File-Event                           -> Process-Http-Get
          + Get-Url-Type
    (--) Not-Found-Event                      -> After-Sending-File
          + Make-Directory-Listing
          + Write-Http-Header
          + Send-File-To-Browser
    (--) Send-Header-Event                    -> Request-Finished
          + Write-Http-Header
          + Check-If-Keep-Alive
    (common)

Have-Type-Of-Cgi:
    (--) Executable-Event                     -> Before-Running-Cgi
          + Check-If-Protected
    (--) File-Event                           -> Trying-To-Get-File
          + Check-If-Protected
    (--) Directory-Event                      -> Trying-To-Get-Dir
          + Check-If-Protected
    (common)

Before-Running-Cgi:
    (--) Ok-Event                             -> Wait-For-Cgi
          + Create-Cgi-Process
          + Wait-Process-End
    (common)

Wait-For-Cgi:
    (--) Timer-Event                          -> Wait-For-Cgi
          + Wait-Process-End
    (--) Ok-Event                             -> Wait-For-Cgi
          + Wait-Process-End
    (--) Finished-Event                       -> After-Sending-File
          + Close-Child-Process
          + Reparse-Process-Output
          + Write-Http-Header
          + Send-File-To-Browser
    (--) Redirect-Event                       -> Process-Http-Get
          + Get-Url-Type
    (--) Error-Event                          -> Wait-For-Cgi
          + Close-Child-Process
          + Write-Http-Header
          + Terminate-The-Thread
    (common)

Have-Type-Of-Filter:
    (--) File-Event, Executable-Event         -> Trying-To-Get-Filter
          + Check-If-Protected
    (--) Directory-Event                      -> Trying-To-Get-Dir
          + Check-If-Protected
    (common)

Trying-To-Get-Filter:
    (--) Ok-Event                             -> Wait-For-Filter
          + Create-Filter-Process
          + Wait-Process-End
    (common)

Wait-For-Filter:
    (--) Timer-Event                          -> Wait-For-Filter
          + Wait-Process-End
    (--) Ok-Event                             -> Wait-For-Filter
          + Wait-Process-End
    (--) Finished-Event                       -> After-Sending-File
          + Close-Child-Process
          + Reparse-Process-Output
          + Write-Http-Header
          + Send-File-To-Browser
    (--) Redirect-Event                       -> Process-Http-Get
          + Get-Url-Type
    (--) Error-Event                          -> Wait-For-Filter
          + Close-Child-Process
          + Write-Http-Header
          + Terminate-The-Thread
    (common)

Trying-To-Get-Wsx:
    (--) Ok-Event                             -> Wait-For-Wsx
          + Pass-Request-To-Wsx-Agent
    (common)

Wait-For-Wsx:
    (--) Ok-Event                             -> Process-Wsx-Done
          + Get-Wsx-Return-Fields
    (--) Binary-Event                         -> Process-Wsx-Done
          + Get-Wsx-Bin-Return-Fields
    (--) Multi-Event                          -> Process-Wsx-Multipart
          + Get-Wsx-Return-Fields
    (--) Multibin-Event                       -> Process-Wsx-Multipart
          + Get-Wsx-Bin-Return-Fields
    (--) Restart-Event                        -> Process-Wsx-Restart
          + Get-Wsx-Return-Fields
    (--) Kill-Event                           -> Process-Wsx-Kill
          + Get-Wsx-Return-Fields
    (--) Error-Event                          -> Wait-For-Wsx
          + Get-Wsx-Error-Fields
          + Write-Http-Header
          + Terminate-The-Thread
    (--) Redirect-Event                       -> Wait-For-Wsx
          + Get-Wsx-Redirect-Fields
          + Write-Http-Header
          + Terminate-The-Thread
    (common)

Process-Wsx-Done:
    (--) Ok-Event                             -> Request-Finished
          + Reparse-Http-Body
          + Write-Http-Header
          + Write-Http-Body
          + Check-If-Keep-Alive
    (--) Redirect-Event                       -> After-Sending-File
          + Reparse-Process-Output
          + Write-Http-Header
          + Send-File-To-Browser

Process-Wsx-Multipart:
    (--) Ok-Event                             -> Wait-For-Wsx
          + Reparse-Http-Body
          + Write-Http-Header
          + Write-Http-Body
    (--) Redirect-Event                       -> Wait-For-Wsx
          + Reparse-Process-Output
          + Write-Http-Header
          + Send-File-To-Browser

Process-Wsx-Restart:
    (--) Ok-Event                             -> Process-Wsx-Restart
          + Reparse-Http-Body
          + Write-Http-Header
          + Write-Http-Body
          + Send-Master-Thread-Restart
          + Terminate-The-Thread
    (--) Redirect-Event                       -> Process-Wsx-Restart
          + Reparse-Process-Output
          + Write-Http-Header
          + Send-File-To-Browser
          + Send-Master-Thread-Restart
          + Terminate-The-Thread

Process-Wsx-Kill:
    (--) Ok-Event                             -> Process-Wsx-Kill
          + Reparse-Http-Body
          + Write-Http-Header
          + Write-Http-Body
          + Send-Master-Thread-Shutdown
          + Terminate-The-Thread
    (--) Redirect-Event                       -> Process-Wsx-Kill
          + Reparse-Process-Output
          + Write-Http-Header
          + Send-File-To-Browser
          + Send-Master-Thread-Shutdown
          + Terminate-The-Thread

Request-Finished:
    (--) Ok-Event                             -> Client-Input
          + Partial-Clear-Http-Context
          + Read-Input-From-Socket
    (--) Close-Event                          -> Request-Finished
          + Terminate-The-Thread
    (common)

Defaults:
    (--) Shutdown-Event, Cancel-Event, Exception-Event, Sock-Closed-Event, Sock-Retry-Event,
         Sock-Timeout-Event                   -> End-Thread
          + Check-Socket-Type
    (--) Sock-Error-Event                     -> End-Thread
          + Signal-Socket-Error
          + Check-Socket-Type
    (--) Fatal-Event                          ->
          + Signal-Closing-Server
          + Free-All-Server-Resources
          + Shutdown-The-Application
          + Terminate-The-Thread
    ! Every other event is accepted and ignored.
    (--) Bad-Request-Event, Binary-Event, Cgi-Event, Client-Event, Close-Event,
         Directory-Event, Error-Event, Executable-Event, File-Event, Filter-Event,
         Finished-Event, Forbidden-Event, Get-Request-Event, Html-Event, Imap-Event,
         Internal-Error-Event, Kill-Event, Master-Event, More-Event, Multi-Event,
         Multibin-Event, New-Ssl-Client-Event, Not-Found-Event, Not-Implemented-Event,
         Ok-Event, Overloaded-Event, Post-Event, Post-Request-Event, Redirect-Event,
         Restart-Event, Restart-Failed-Event, Send-Header-Event, Ssl-Error-Event,
         Timer-Event, Too-Large-Event, Unauthorized-Event, Update-Request-Event, Wsx-Event,
         Wsx-Cancel-Event, Wsx-Install-Event  ->

End-Thread:
    (--) Client-Event                         -> End-Thread
          + Flush-Socket-Requests
          + Terminate-The-Thread
    (--) Master-Event                         -> End-Thread
          + Signal-Closing-Server
          + Free-All-Server-Resources
          + Shutdown-The-Application
          + Terminate-The-Thread
)";

}  // namespace

// Hands out the complete dialog. To follow it, take a GET for a plain file: Finished-Event in
// Have-Client-Request parses the request, Get-Request-Event leads to Process-Http-Get, Html-Event
// to Have-Type-Of-Get, File-Event to Trying-To-Get-File, and Ok-Event there sends header and file
// and moves to After-Sending-File. Finished-Event then runs Check-If-Keep-Alive on the way to
// Request-Finished, where Ok-Event clears the request context before reading again and Close-Event
// ends the thread. A state's own entry goes before the common block: Error-Event in Wait-For-Cgi
// closes the child process first and then ends the connection, with no keep-alive check.
DialogDefinition arkhttp_dialog() {
    // The braces fill the result by position, so text, modules and events must stay in the order
    // in which DialogDefinition takes them. All three are namespace-scope constants with static
    // storage duration, so a pointer or view of them kept by the caller remains valid after this
    // function returns and for as long as the program runs; moving one into the function as an
    // ordinary local would end that.
    return {kDialogText, kModules, kEvents};
}
