// A machine with one UART on a real line, driven by polling as a simple
// driver would: every wait goes through the machine's idle().
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/pc.hpp"

namespace platform::test {

struct LineRig {
    std::string reports;
    Pc pc{PcSetup{.serial_report = [this](const std::string& s) { reports += s + "\n"; }}};
    Machine& m = pc.machine;
    Serial& serial = pc.serial;

    Uart& attach(int com, std::unique_ptr<Line> line, UartConfig c = {}) {
        Uart& u = serial.attach(com, std::move(line), c);
        // FIFOs on, so each service moves up to 16 characters.
        m.outb(u.base() + uart_reg::FCR, 0x07);
        return u;
    }
    uint8_t in(Uart& u, uint8_t reg) { return m.inb(u.base() + reg); }
    void out(Uart& u, uint8_t reg, uint8_t v) { m.outb(u.base() + reg, v); }

    // Up to n received characters; gives up after `rounds` idle passes.
    std::string receive(Uart& u, size_t n, int rounds = 2000) {
        std::string s;
        while (s.size() < n && rounds-- > 0) {
            if (in(u, uart_reg::LSR) & uart_reg::LSR_DR)
                s += static_cast<char>(in(u, uart_reg::RBR));
            else
                m.idle();
        }
        return s;
    }
    void send(Uart& u, const std::string& s) {
        for (unsigned char c : s) {
            while (!(in(u, uart_reg::LSR) & uart_reg::LSR_THRE)) {
            }
            out(u, uart_reg::THR, c);
        }
        m.service();
    }
    void set_mcr(Uart& u, uint8_t v) { out(u, uart_reg::MCR, v); }
    // Waits (a few idle passes) until MSR shows the wanted bits under mask.
    uint8_t wait_msr(Uart& u, uint8_t mask, uint8_t want, int rounds = 200) {
        uint8_t seen = 0, v = 0;
        while (rounds-- > 0) {
            v = in(u, uart_reg::MSR);
            seen |= v & 0x0F;
            if ((v & mask) == want) break;
            m.idle();
        }
        return static_cast<uint8_t>((v & 0xF0) | seen);
    }
};

// Reads what the far end has, waiting at most ms for each chunk.
inline std::string read_far(int fd, size_t n, int ms = 2000) {
    std::string s;
    char buf[65536];
    while (s.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) break;
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - s.size()));
        if (r <= 0) break;
        s.append(buf, static_cast<size_t>(r));
    }
    return s;
}

inline void write_far(int fd, const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// The far end has closed its side (EOF within ms).
inline bool far_sees_eof(int fd, int ms = 2000) {
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return false;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0) return true;
    }
}

}  // namespace platform::test
