#include "platform/pc/keyboard.hpp"

#include <algorithm>

namespace platform {

namespace {

constexpr uint16_t BDA = 0x40;
constexpr uint16_t FLAGS = 0x17, FLAGS2 = 0x18, HEAD = 0x1A, TAIL = 0x1C;
constexpr uint16_t BUFFER_START_PTR = 0x80, BUFFER_END_PTR = 0x82, KB_STATUS3 = 0x96;
// 0040:0018 bits for the left Ctrl and Alt keys held.
constexpr uint8_t FLAGS2_CTRL = 0x01, FLAGS2_ALT = 0x02;
// A read of the source takes at most this much; the rest waits in the kernel.
constexpr size_t READ_CHUNK = 64;

}  // namespace

Keyboard::Keyboard(Machine& m) : m_(m) {}

Keyboard::~Keyboard() {
    if (!installed_) return;
    m_.remove_device(this);
    if (m_.get_vector(0x16) == Vector{int16, this}) m_.set_vector(0x16, saved16_);
}

void Keyboard::install() {
    if (installed_) return;
    installed_ = true;
    saved16_ = m_.get_vector(0x16);
    m_.set_vector(0x16, Vector{int16, this});
    m_.poke16(BDA, HEAD, BUFFER_START);
    m_.poke16(BDA, TAIL, BUFFER_START);
    m_.poke16(BDA, BUFFER_START_PTR, BUFFER_START);
    m_.poke16(BDA, BUFFER_END_PTR, BUFFER_END);
    m_.poke8(BDA, KB_STATUS3, static_cast<uint8_t>(m_.peek8(BDA, KB_STATUS3) | 0x10));  // 101 keys
    m_.add_device(this);
}

void Keyboard::add_source(std::unique_ptr<KeySource> source) {
    if (!source) return;
    FdSource s;
    s.source = std::move(source);
    sources_.push_back(std::move(s));
}

int Keyboard::open_feed() {
    FdSource s;
    s.feed_id = next_feed_++;
    sources_.push_back(std::move(s));
    return sources_.back().feed_id;
}

void Keyboard::feed(int id, std::string_view bytes, bool decide) {
    for (FdSource& s : sources_) {
        if (s.feed_id != id) continue;
        int64_t now = m_.clock().now_us();
        s.parser.expire(now, parsed_);
        s.parser.feed(bytes, now, parsed_);
        if (decide) s.parser.finish(parsed_);
        waiting_.insert(waiting_.end(), parsed_.begin(), parsed_.end());
        parsed_.clear();
        move_waiting();
    }
}

void Keyboard::close_feed(int id) {
    for (auto it = sources_.begin(); it != sources_.end(); ++it) {
        if (it->feed_id != id) continue;
        it->parser.finish(parsed_);
        waiting_.insert(waiting_.end(), parsed_.begin(), parsed_.end());
        parsed_.clear();
        sources_.erase(it);
        move_waiting();
        return;
    }
}

void Keyboard::push_key(PcKey k, int64_t at_us) {
    Scripted s;
    s.at_us = at_us;
    s.key = k;
    script_.push_back(std::move(s));
}

void Keyboard::push_bytes(std::string_view bytes, int64_t at_us) {
    Scripted s;
    s.at_us = at_us;
    s.raw = true;
    s.bytes = std::string(bytes);
    script_.push_back(std::move(s));
}

bool Keyboard::sources_ended() const {
    if (!script_.empty() || !waiting_.empty() || script_parser_.deadline_us() != INT64_MAX)
        return false;
    return std::all_of(sources_.begin(), sources_.end(), [](const FdSource& s) {
        return s.ended && s.parser.deadline_us() == INT64_MAX;
    });
}

// ---------------------------------------------------------------------------
// The buffer in the BIOS data area

void Keyboard::pointers(uint16_t& head, uint16_t& tail) {
    head = m_.peek16(BDA, HEAD);
    tail = m_.peek16(BDA, TAIL);
    auto valid = [](uint16_t p) {
        return p >= BUFFER_START && p < BUFFER_END && (p - BUFFER_START) % 2 == 0;
    };
    if (!valid(head) || !valid(tail)) {
        // A program wrote nonsense there; start empty rather than read wild.
        head = tail = BUFFER_START;
        m_.poke16(BDA, HEAD, head);
        m_.poke16(BDA, TAIL, tail);
    }
}

static uint16_t next_slot(uint16_t p) {
    return static_cast<uint16_t>(p + 2 == Keyboard::BUFFER_END ? Keyboard::BUFFER_START : p + 2);
}

bool Keyboard::put(PcKey k) {
    uint16_t head, tail;
    pointers(head, tail);
    uint16_t next = next_slot(tail);
    if (next == head) return false;
    m_.poke16(BDA, tail, k.word());
    slot_shift_[(tail - BUFFER_START) / 2] = k.shift & KB_MODIFIERS;
    m_.poke16(BDA, TAIL, next);
    m_.input_came();
    return true;
}

bool Keyboard::take(PcKey& k, bool remove) {
    uint16_t head, tail;
    pointers(head, tail);
    if (head == tail) return false;
    uint16_t w = m_.peek16(BDA, head);
    k = PcKey{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
              slot_shift_[(head - BUFFER_START) / 2]};
    if (remove) m_.poke16(BDA, HEAD, next_slot(head));
    return true;
}

bool Keyboard::store(PcKey k) {
    return put(PcKey{k.ascii, k.scan, 0});
}

int Keyboard::buffered() {
    uint16_t head, tail;
    pointers(head, tail);
    int n = (tail - head) / 2;
    return n < 0 ? n + (BUFFER_END - BUFFER_START) / 2 : n;
}

void Keyboard::show(uint8_t modifiers) {
    modifiers &= KB_MODIFIERS;
    m_.poke8(BDA, FLAGS, static_cast<uint8_t>((m_.peek8(BDA, FLAGS) & ~KB_MODIFIERS) | modifiers));
    uint8_t held = static_cast<uint8_t>(((modifiers & KB_CTRL) ? FLAGS2_CTRL : 0) |
                                        ((modifiers & KB_ALT) ? FLAGS2_ALT : 0));
    m_.poke8(BDA, FLAGS2,
             static_cast<uint8_t>((m_.peek8(BDA, FLAGS2) & ~(FLAGS2_CTRL | FLAGS2_ALT)) | held));
}

// ---------------------------------------------------------------------------
// Sources

void Keyboard::move_waiting() {
    while (!waiting_.empty()) {
        PcKey k = waiting_.front();
        if (!put(k)) return;
        waiting_.pop_front();
        // The BIOS flips the insert state as the Insert key comes in.
        if (k.ascii == 0 && k.scan == 0x52)
            m_.poke8(BDA, FLAGS, static_cast<uint8_t>(m_.peek8(BDA, FLAGS) ^ KB_INSERT));
    }
}

void Keyboard::run_script(int64_t now) {
    while (!script_.empty() && script_.front().at_us <= now) {
        Scripted s = std::move(script_.front());
        script_.pop_front();
        int64_t at = std::max<int64_t>(s.at_us, 0);
        // Bytes that waited for a sequence's end are decided as they were
        // due, before anything that arrived later.
        script_parser_.expire(at, parsed_);
        if (s.raw) {
            script_parser_.feed(s.bytes, at, parsed_);
        } else {
            script_parser_.finish(parsed_);
            parsed_.push_back(s.key);
        }
    }
    script_parser_.expire(now, parsed_);
    waiting_.insert(waiting_.end(), parsed_.begin(), parsed_.end());
    parsed_.clear();
}

bool Keyboard::wants_read(const FdSource& s) const {
    // The rest of a sequence is read even while keys wait for room, so its
    // wait is not cut short by bytes that sit unread in the kernel.
    return !s.ended && (waiting_.empty() || s.parser.deadline_us() != INT64_MAX);
}

void Keyboard::read_source(FdSource& s, int64_t now) {
    // What is there to read came before now: it joins the waiting bytes,
    // and only then does their wait count.
    // A source the last wait found quiet has nothing yet (what comes ends
    // the next wait at once).
    if (s.source && wants_read(s) && !(s.watched && m_.descriptors_quiet())) {
        char buf[READ_CHUNK];
        int n = s.source->read(buf, sizeof buf);
        if (n > 0) {
            s.parser.feed(std::string_view(buf, static_cast<size_t>(n)), now, parsed_);
        } else if (n < 0) {
            // End of file or a dead terminal: no more keys from here.
            s.ended = true;
            s.parser.finish(parsed_);
        }
    }
    s.parser.expire(now, parsed_);
    waiting_.insert(waiting_.end(), parsed_.begin(), parsed_.end());
    parsed_.clear();
}

void Keyboard::service() {
    int64_t now = m_.clock().now_us();
    run_script(now);
    for (FdSource& s : sources_) read_source(s, now);
    move_waiting();
}

void Keyboard::wait_handles(WaitList& handles) {
    // While keys wait for room a source is not read, so not watched.
    for (FdSource& s : sources_) {
        s.watched = s.source && wants_read(s);
        if (s.watched) handles.push_back(s.source->handle());
    }
}

int64_t Keyboard::next_event_us() const {
    int64_t t = script_parser_.deadline_us();
    if (!script_.empty()) t = std::min(t, script_.front().at_us);
    for (const FdSource& s : sources_) t = std::min(t, s.parser.deadline_us());
    return t;
}

// ---------------------------------------------------------------------------
// INT 16h

void Keyboard::int16(void* ctx, Regs& r) {
    static_cast<Keyboard*>(ctx)->handle(r);
}

void Keyboard::handle(Regs& r) {
    PcKey k;
    switch (r.ah()) {
        case 0x00:
        case 0x10:
            service();
            if (!take(k, false)) {
                show(0);  // the last key is up; wait for the next
                while (!take(k, false)) m_.idle();
            }
            take(k, true);
            r.ax = k.word();
            show(k.shift);
            break;
        case 0x01:
        case 0x11:
            service();
            if (take(k, false)) {
                r.ax = k.word();
                r.zero = false;
                show(k.shift);
            } else {
                r.zero = true;
                show(0);
            }
            break;
        case 0x02:
            r.set_al(m_.peek8(BDA, FLAGS));
            break;
        case 0x12: {
            uint8_t f2 = m_.peek8(BDA, FLAGS2);
            // Left Ctrl and Alt, the lock keys held, SysReq held.
            r.set_ah(static_cast<uint8_t>((f2 & 0x73) | ((f2 & 0x04) << 5)));
            r.set_al(m_.peek8(BDA, FLAGS));
            break;
        }
        case 0x05:
            r.set_al(store(PcKey{r.cl(), r.ch(), 0}) ? 0 : 1);
            break;
        default:
            break;  // typematic rate, click and the like: nothing to set here
    }
}

}  // namespace platform
