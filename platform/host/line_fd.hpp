// Line backends over host descriptors: sockets (listen:, tcp:, fd:),
// standard input and output (stdio), serial ttys (tty:) and a pty of our own
// (pty). While a connection is open DCD, CTS and DSR are on; end of file or
// an error turns them off. DTR going low hangs up: shutdown() of a socket
// (the host may hold the descriptor too, so closing alone would not end the
// call), the modem line of a tty, closing a pty. A plain end never hangs up,
// and sends never raise SIGPIPE.
// Each kind has its file: line_fd.cpp (the stream common to all, fd:,
// stdio), line_net.cpp (tcp:, listen:), line_pty.cpp and line_tty.cpp.
#pragma once

#include <netdb.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/pc/line.hpp"
#include "platform/host/telnet.hpp"

namespace platform {

class StreamLine : public Line {
  public:
    static constexpr size_t OUTPUT_LIMIT = 4096;
    // The bounded waits for the host to take what was sent: when the line
    // closes at the end of the program, and when DTR drops to hang up.
    static constexpr int CLOSE_DRAIN_MS = 1000;
    static constexpr int HANGUP_DRAIN_MS = 500;
    // How long a caller's client has to say its terminal type.
    static constexpr int TERMINAL_TYPE_WAIT_MS = 1000;

    StreamLine(std::string name, bool telnet, SerialReport report);
    ~StreamLine() override;

    bool read(uint8_t& byte, uint8_t& errors) override;
    // Keys that come while the terminal type is awaited stay here until the
    // port is up, so the chip's set-up cannot throw them away.
    bool input_ready() const override { return !ttype_open_ && rx_pos_ < rx_.size(); }
    void flush() override;
    LineSignals signals() const override;
    void set_outputs(bool dtr, bool rts) override;
    void wait_handles(WaitList& handles, bool want_input) const override;
    bool output_pending() const override { return tx_pos_ < tx_.size() || staged() != 0; }
    bool on_controlling_terminal() const override { return controlling_terminal_; }
    void far_end_gone() override { lost(); }
    void ask_terminal_type(TerminalTypeReport told) override { told_ = std::move(told); }
    bool asked_terminal_type() const override { return telnet_on_ && told_ && connected_; }
    // Waiting for the caller's terminal type.
    bool waiting() const override { return ttype_open_; }
    void service() override { settle_terminal_type(); }

    bool connected() const { return connected_; }

  protected:
    bool write_byte(uint8_t byte) override;
    // The staged characters join the output, and the stage opens again for
    // what the output limit leaves room for (plain bytes only: telnet's
    // doubling is done byte by byte).
    void take_staged();
    void reopen_stage();
    // A connection starts on these descriptors (own: ours to close).
    void attach(int in_fd, int out_fd, bool own);
    // Gives the descriptors back as they were found (closing our own).
    void release();
    // The far end went away.
    virtual void lost();
    // DTR dropped while connected.
    virtual void hang_up();
    // Writes what is buffered, waiting at most ms for the host to take it.
    void drain(int ms);
    void report(const std::string& s) const {
        if (report_) report_(name_ + ": " + s);
    }
    void fill();
    // Telnet answers wait to leave: no more input is read meanwhile.
    bool replies_held() const;
    // Ends the wait for the terminal type once it is answered, refused or
    // overdue, and tells it.
    void settle_terminal_type();

    std::string name_;
    SerialReport report_;
    bool telnet_on_;
    Telnet telnet_;
    bool connected_ = false;
    bool dtr_ = true;
    int in_fd_ = -1, out_fd_ = -1;
    bool own_ = false;
    bool in_socket_ = false, out_socket_ = false;
    bool controlling_terminal_ = false;  // as found when attached
    int in_flags_ = -1, out_flags_ = -1;  // as found, for non-sockets
    std::vector<RxChar> rx_;
    size_t rx_pos_ = 0;
    std::vector<uint8_t> tx_;
    size_t tx_pos_ = 0;
    TerminalTypeReport told_;
    bool ttype_open_ = false;
    int64_t ttype_deadline_ms_ = 0;
};

// fd:N — a descriptor the host passed on (usually the caller's socket).
class FdLine : public StreamLine {
  public:
    FdLine(int fd, std::string name, bool telnet, SerialReport report);
    void open() override;

  private:
    int fd_;
};

// stdio — the caller is on standard input and output.
class StdioLine : public StreamLine {
  public:
    StdioLine(std::string name, bool telnet, SerialReport report);
    ~StdioLine() override;
    void open() override;

  private:
    std::optional<termios> saved_;
};

// tcp:HOST:PORT — we call out when the port is first used; the call is
// waited for through the machine, like any wait.
class TcpLine : public StreamLine {
  public:
    TcpLine(std::string host, uint16_t port, std::string name, bool telnet, SerialReport report);
    ~TcpLine() override;
    void open() override;
    bool waiting() const override { return connecting_fd_ >= 0 || StreamLine::waiting(); }
    void service() override;
    void wait_handles(WaitList& handles, bool want_input) const override;

  protected:
    void hang_up() override;

  private:
    std::string where() const { return host_ + ":" + std::to_string(port_); }
    void try_next();
    void answered(int fd);
    void done_dialling();
    std::string host_;
    uint16_t port_;
    addrinfo* addresses_ = nullptr;  // while dialling
    addrinfo* next_ = nullptr;       // the address to try after this one
    int connecting_fd_ = -1;
    std::string why_;                // the last address's failure
};

// listen:[HOST:]PORT — bound at once, answering from the port's first use
// (so a local run never waits). Like a modem on auto-answer it takes one
// caller; once he is gone, the next one is answered only after the program
// has hung up (DTR dropped and raised again), so nobody who rings meanwhile
// lands in the call that ended.
class ListenLine : public StreamLine {
  public:
    // error is set when the port cannot be bound.
    ListenLine(const std::string& host, uint16_t port, std::string name, bool telnet,
               SerialReport report, std::string* error);
    ~ListenLine() override;
    void open() override;
    bool waiting() const override { return waiting_ || StreamLine::waiting(); }
    void service() override;
    void wait_handles(WaitList& handles, bool want_input) const override;
    void set_outputs(bool dtr, bool rts) override;
    uint16_t bound_port() const { return bound_port_; }

  protected:
    void hang_up() override;

  private:
    void answer();
    int listen_fd_ = -1;
    uint16_t bound_port_ = 0;
    bool answering_ = false;  // the next caller is taken
    bool waiting_ = false;    // for the first one
};

// pty — a pty of our own; a sysop attaches to its far side. Carrier is "the
// far side is open"; dropping DTR closes it.
class PtyLine : public StreamLine {
  public:
    PtyLine(std::string name, bool telnet, SerialReport report, std::string* error);
    ~PtyLine() override;
    void open() override;
    bool waiting() const override { return waiting_ || StreamLine::waiting(); }
    void service() override;
    void wait_handles(WaitList& handles, bool want_input) const override;
    const std::string& far_name() const { return far_name_; }

  protected:
    void lost() override;
    void hang_up() override;

  private:
    bool far_side_open() const;
    bool waiting_ = false;
    // Bytes the far side has not read yet.
    size_t unread() const;
    // Waits at most ms until the far side has read everything.
    void wait_until_read(int ms);
    // How long a plain end gives the far side to read the last screen.
    static constexpr int CLOSE_READ_MS = 2000;
    void make_raw();
    int master_ = -1;
    std::string far_name_;
};

// tty:/dev/... — a serial line with real modem lines (a tty without them,
// such as a pty, counts as carrier while it is open).
class TtyLine : public StreamLine {
  public:
    TtyLine(const std::string& path, std::string name, bool telnet, SerialReport report,
            std::string* error);
    ~TtyLine() override;
    void open() override;
    void service() override;
    LineSignals signals() const override;
    void set_outputs(bool dtr, bool rts) override;
    void set_break(bool on) override;
    void set_format(uint32_t bps, uint8_t lcr) override;
    std::optional<uint32_t> host_speed() const override { return host_speed_; }
    std::optional<uint8_t> host_frame() const override { return host_frame_; }

  protected:
    void hang_up() override;

  private:
    int fd_ = -1;
    bool modem_lines_ = false;
    int modem_bits_ = 0;
    termios saved_{};
    std::optional<uint32_t> host_speed_;
    std::optional<uint8_t> host_frame_;
};

}  // namespace platform
