// tvpro - program entry: turns the command line and the configuration into
// a running server and tears it down again.
//
// Reads the switches, enters the working directory, loads the main
// configuration, prints the banner (or points standard output and error at
// /dev/null), detaches when asked, starts the kernel, declares the top-level
// agents in their fixed order, runs the kernel until no thread is active,
// frees everything and proves that no tracked memory is left.  Everything
// between kernel start and kernel end happens inside agents.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "agents/arksock.h"
#include "config/tvconfig.h"
#include "kel/kelmem.h"
#include "kel/kelproc.h"
#include "kel/kelsock.h"
#include "kernel/arklib.h"
#include "main/tventry.h"

namespace {

// Quiet mode: descriptors 1 and 2 are pointed at /dev/null rather than
// closed, because a closed descriptor would be taken by the next socket and
// console text would then go to a client.
void silence_standard_output() {
    fflush(stdout);
    fflush(stderr);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) close(null_fd);
}

// Frees the main configuration (program entry's own) and what configuration
// start-up or look-ups built.
void free_configuration() {
    destroy_symbol_table(main_config);
    main_config = nullptr;
    config_shutdown();
}

// Answers the command lines that end before the server starts; -1 for Run.
int answer_command(EntryCommand command) {
    switch (command) {
        case EntryCommand::Help:
            print_usage(stdout);
            return 0;
        case EntryCommand::Version:
            print_version_block(stdout);
            return 0;
        case EntryCommand::ArgumentMissing:
            puts("Argument missing - type 'tarvex -h' for help");
            return 1;
        case EntryCommand::InvalidArguments:
            puts("Invalid arguments - type 'tarvex -h' for help");
            return 1;
        case EntryCommand::Run:
            break;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    EntryArguments arguments = parse_entry_arguments(argc, argv);
    if (int status = answer_command(arguments.command); status >= 0) return status;
    EntryOptions& options = arguments.options;

    if (int error = enter_working_directory(options); error != 0) {
        printf("Can't work in '%s' - %s\n", options.working_directory->c_str(), strerror(error));
        return 1;
    }

    main_config = load_main_config(nullptr);
    complete_entry_options(options, main_config);
    sock_set_port_base(entry_port_base(options));
    set_entry_options(options);

    if (options.quiet)
        silence_standard_output();
    else
        print_banner(stdout);

    if (entry_background(options)) {
        puts("Moving into the background");
        // The detached process is a fork of this one, so the command line
        // needs no rewriting: it simply goes on from here.
        if (process_background() != 0) {
            puts("Backgrounding failed.  Giving up.");
            free_configuration();
            return 1;
        }
    }

    set_server_software_name(kServerSoftwarePro);
    sock_raise_file_limit();
    arksock_set_trace(options.socket_trace);
    kernel_init();
    register_reopen_function(config_reopen_files);
    declare_top_level_agents(top_level_agents(), options, main_config);

    kernel_run();
    kernel_term();
    process_end_dying(true);

    free_configuration();
    mem_assert_clean();
    return 0;
}
