// The transfer engine's file reader under any sequence of positions and
// block sizes, forward, back and past the end: every block is the file's
// own bytes, and the end of the file is reported exactly where it is.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/comm_stack.hpp"
#include "comm/fossil_driver.hpp"
#include "comm/protocol.hpp"
#include "platform/dos/dos.hpp"
#include "platform/dos/rtl.hpp"
#include "platform/pc/machine.hpp"

namespace {

// The reader's PC, made once: DOS over a directory of its own.
struct ReaderPc {
    std::string dir;
    platform::Machine machine{platform::Clock::virtual_at(0)};
    platform::Dos* dos = nullptr;
    platform::Rtl rtl{machine};
    comm::CommStack cs{machine, rtl};
    comm::PortRecord port{};
    ReaderPc() {
        std::string t = (std::filesystem::temp_directory_path() / "vorlix-fuzz-XXXXXX").string();
        dir = ::mkdtemp(t.data());
        platform::DosConfig c;
        c.cwd = dir;
        dos = new platform::Dos(machine, c);
        dos->install();
        dos->load_program(rtl, dir + "/HALVENOR.EXE", {});
        cs.init({&comm::FOSSIL_DRIVER, &comm::UART_DRIVER});
        cs.dev().dev_report_error = {[](void* s, comm::PortRecord&, uint16_t code) {
                                         static_cast<comm::CommStack*>(s)->set_comm_status(code);
                                     },
                                     &cs};
    }
    ~ReaderPc() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ReaderPc pc;
    if (size < 3) return 0;
    // The file: its length from the first two bytes, its bytes a pattern.
    size_t length = (static_cast<size_t>(data[0]) << 8 | data[1]) * 3 % 40000;
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 8));
    std::string path = pc.dir + "/FILE.BIN";
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), length);

    comm::ProtocolRecord* p = nullptr;
    comm::protocol_init(pc.cs, p, pc.port, 0);
    if (!p) std::abort();
    comm::ProtocolHandle h = &p;
    p->file_name = comm::PathText(path);
    comm::prepare_read(pc.cs, h);
    if (!p->file_open || p->file_size != static_cast<int32_t>(length)) std::abort();
    // Blocks of 1 to 8192 bytes: a protocol never asks for none.
    static const uint16_t COUNTS[] = {1, 32, 255, 256, 512, 1000, 1024, 4096, 8192};
    std::vector<uint8_t> out(8192);
    for (size_t i = 2; i + 1 < size; i += 2) {
        uint16_t count = COUNTS[data[i] % 9];
        int32_t position = static_cast<int32_t>((data[i + 1] * 211u + (data[i] >> 4) * 37u) % 45000);
        p->position = position;
        uint16_t n = count;
        bool end = comm::read_block(pc.cs, h, out.data(), n);
        if (pc.cs.get_comm_status() != 0) std::abort();
        int32_t left = std::max<int32_t>(0, static_cast<int32_t>(length) - position);
        bool want_end = position + count >= static_cast<int32_t>(length);
        // A block that stops exactly at the end of the file does not know it
        // when the buffer's read stopped there too: the next block answers
        // the end, with no bytes.
        bool exactly_at_end = position + count == static_cast<int32_t>(length);
        if (end != want_end && !(exactly_at_end && !end)) std::abort();
        uint16_t want_n = want_end ? static_cast<uint16_t>(std::min<int32_t>(left, count)) : count;
        if (n != want_n) std::abort();
        if (n && std::memcmp(out.data(), bytes.data() + position, n) != 0) std::abort();
    }
    comm::finish_read(pc.cs, h);
    comm::protocol_done(pc.cs, p);
    return 0;
}
