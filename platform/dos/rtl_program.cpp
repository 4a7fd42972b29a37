// Program end and the command line of the run-time library.
#include <cstdio>

#include "platform/dos/rtl.hpp"

#include "platform/dos/dos_fn.hpp"

namespace platform {

Rtl::Rtl(Machine& m) : m_(m) {
    m_.set_end_handler(&Rtl::end_from_outside, this);
}

Rtl::~Rtl() {
    m_.clear_end_handler(this);
}

void Rtl::end_from_outside(void* ctx, int cause) {
    auto* rtl = static_cast<Rtl*>(ctx);
    if (!rtl->in_body_ || rtl->end_signal) return;
    rtl->end_signal = cause;
    rtl->halt(CTRL_BREAK_EXIT_CODE);
}

DosDateTime Rtl::date_time() {
    DosDateTime t;
    Regs r;
    r.set_ah(dos_fn::GET_DATE);
    m_.intr(0x21, r);
    t.year = r.cx;
    t.month = r.dh();
    t.day = r.dl();
    t.day_of_week = r.al();
    r = {};
    r.set_ah(dos_fn::GET_TIME);
    m_.intr(0x21, r);
    t.hour = r.ch();
    t.minute = r.cl();
    t.second = r.dh();
    t.hundredths = r.dl();
    return t;
}

void Rtl::halt(uint16_t code) {
    exit_code = code;
    throw HaltUnwind{code};
}

void Rtl::run_error(uint8_t fault) {
    exit_code = fault;
    error_addr = true;
    throw HaltUnwind{fault};
}

int Rtl::finish() {
    // The chain: each handler is taken off before it runs, so it runs once;
    // a handler that halts (a fault in the write-back, carrier lost during
    // the report) ends itself, and the chain goes on.
    while (exit_proc) {
        ExitProc p = exit_proc;
        exit_proc = {};
        try {
            p.fn(p.ctx);
        } catch (const HaltUnwind& h) {
            exit_code = h.code;
        }
    }
    if (error_addr) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "Runtime error %u at 0000:0000.", exit_code);
        writeln_output(msg);
        error_addr = false;
    }
    return exit_code & 0xFF;
}

void Rtl::write_output(std::string_view bytes) {
    if (output_) {
        output_->write_text(bytes);
    } else {
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }
}

void Rtl::writeln_output(std::string_view bytes) {
    write_output(bytes);
    write_output("\r\n");
}

void Rtl::set_args(int argc, const char* const* argv) {
    argc_ = 0;
    if (argc > 0 && argv[0]) program_path = std::string_view(argv[0]);
    for (int i = 1; i < argc && argc_ < 32; ++i) args_[argc_++].s = std::string_view(argv[i]);
}

int Rtl::param_count() const { return argc_; }

Text Rtl::param_str(int i) const {
    if (i == 0) return program_path;
    if (i < 1 || i > argc_) return {};
    return Text(args_[i - 1].s.view());
}

}  // namespace platform
