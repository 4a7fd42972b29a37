#include "platform/pc/trace.hpp"

#include <cstdarg>
#include <cstdio>

#include "platform/pc/clock.hpp"
#include "platform/pc/line.hpp"
#include "platform/pc/regs.hpp"

namespace platform {

namespace trace {

std::optional<uint32_t> parse_categories(std::string_view list, std::string* bad) {
    uint32_t mask = 0;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view word = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (word.empty()) continue;
        uint32_t bit = word == "all" ? ALL : 0;
        for (const Category& c : CATEGORIES)
            if (word == c.name) bit = c.bit;
        if (!bit) {
            if (bad) *bad = std::string(word);
            return std::nullopt;
        }
        mask |= bit;
    }
    return mask;
}

}  // namespace trace

void Trace::event(const char* point, const char* fields, ...) {
    if (!sink_) return;
    LocalTime t = clock_.now();
    char line[512];
    int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%06d %s ", t.hour, t.minute, t.second,
                          t.microsecond, point);
    va_list args;
    va_start(args, fields);
    int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, fields, args);
    va_end(args);
    size_t len = static_cast<size_t>(n) + static_cast<size_t>(m < 0 ? 0 : m);
    if (len > sizeof line - 2) len = sizeof line - 2;
    line[len++] = '\n';
    sink_->write_line(std::string_view(line, len));
}

void Trace::call(const char* point, uint8_t n, const char* name, const Regs& r) {
    event(point, "int=0x%02x fn=%s ax=0x%04x bx=0x%04x cx=0x%04x dx=0x%04x", n, name ? name : "none",
          r.ax, r.bx, r.cx, r.dx);
}

namespace {

// Forwards everything to the line it wraps, and notes the bytes: a run of
// them is one event, written when the direction changes, when the run is
// long, or when the line is flushed or serviced.
class TracedLine final : public Line {
  public:
    TracedLine(std::unique_ptr<Line> line, Trace& trace, std::string port)
        : line_(std::move(line)), trace_(trace), port_(std::move(port)) {}
    ~TracedLine() override { emit(); }

    void open() override { line_->open(); }
    bool waiting() const override { return line_->waiting(); }
    bool read(uint8_t& byte, uint8_t& errors) override {
        if (!line_->read(byte, errors)) return false;
        note(false, byte);
        return true;
    }
    bool input_ready() const override { return line_->input_ready(); }
    void flush() override {
        emit();
        line_->flush();
    }
    LineSignals signals() const override { return line_->signals(); }
    void set_outputs(bool dtr, bool rts) override { line_->set_outputs(dtr, rts); }
    void set_break(bool on) override { line_->set_break(on); }
    void set_format(uint32_t bps, uint8_t lcr) override { line_->set_format(bps, lcr); }
    std::optional<uint32_t> host_speed() const override { return line_->host_speed(); }
    std::optional<uint8_t> host_frame() const override { return line_->host_frame(); }
    void service() override {
        emit();
        line_->service();
    }
    void wait_handles(WaitList& handles, bool want_input) const override {
        line_->wait_handles(handles, want_input);
    }
    bool on_controlling_terminal() const override { return line_->on_controlling_terminal(); }
    void far_end_gone() override { line_->far_end_gone(); }
    bool output_pending() const override { return line_->output_pending(); }

  protected:
    bool write_byte(uint8_t byte) override {
        if (!line_->write(byte)) return false;
        note(true, byte);
        return true;
    }

  private:
    static constexpr size_t RUN = 32;
    void note(bool out, uint8_t byte) {
        if (run_ && (out != out_ || run_ == RUN)) emit();
        out_ = out;
        bytes_[run_++] = byte;
    }
    void emit() {
        if (!run_) return;
        static constexpr char HEX[] = "0123456789abcdef";
        char hex[RUN * 2 + 1];
        for (size_t i = 0; i < run_; ++i) {
            hex[2 * i] = HEX[bytes_[i] >> 4];
            hex[2 * i + 1] = HEX[bytes_[i] & 15];
        }
        hex[2 * run_] = 0;
        trace_.event("line", "port=%s dir=%s bytes=%s", port_.c_str(), out_ ? "out" : "in", hex);
        run_ = 0;
    }

    std::unique_ptr<Line> line_;
    Trace& trace_;
    std::string port_;
    bool out_ = false;
    size_t run_ = 0;
    uint8_t bytes_[RUN];
};

}  // namespace

std::unique_ptr<Line> traced_line(std::unique_ptr<Line> line, Trace& trace, std::string port) {
    return std::make_unique<TracedLine>(std::move(line), trace, std::move(port));
}

}  // namespace platform
