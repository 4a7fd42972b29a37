/*
 * Turns a one-byte fault number into words and prints the screen that reports it. The number's
 * range gives the class and a table search gives the description; fault_line joins the two, and
 * the report sets that line between two ruled lines. The report takes its number and the program
 * path from the runtime state in door.rtl and clears the fault there as its last step, so a second
 * call would report fault 0 unless a new one had been set.
 */
#include "runtime/faults.hpp"

#include "runtime/output.hpp"

namespace runtime {

// The class depends on the range alone, so a number absent from the table still gets one: 210 is a
// FATAL ERROR. Zero and 250 to 255 match no range and reach the last return.
std::string_view fault_class(uint8_t fault) {
    if (fault >= 1 && fault <= 99) return "DOS ERROR";
    if (fault >= 100 && fault <= 149) return "I/O ERROR";
    if (fault >= 150 && fault <= 199) return "CRITICAL ERROR";
    if (fault >= 200 && fault <= 249) return "FATAL ERROR";
    return "UNKNOWN ERROR";
}

namespace {

struct FaultWords {
    uint8_t fault;
    std::string_view words;
};

constexpr FaultWords FAULT_WORDS[] = {
    {2, "File not found"},
    {3, "Path not found"},
    {4, "Too many open files"},
    {5, "File access denied"},
    {6, "Bad file handle"},
    {12, "Bad file access code"},
    {15, "Bad drive number"},
    {16, "Can't remove current dir"},
    {17, "Can't rename across drives"},
    {100, "Disk read error, read past eof on Typed File"},
    {101, "Disk write error"},
    {102, "File not assigned"},
    {103, "File not open"},
    {104, "File not open for input"},
    {105, "File not open for output"},
    {106, "Bad numeric format"},
    {150, "Disk is write-protected"},
    {151, "Unknown diskette unit"},
    {152, "Drive not ready"},
    {153, "Unknown command"},
    {154, "CRC error in data"},
    {155, "Bad drive request structure length"},
    {156, "Disk seek error"},
    {157, "Unknown diskette type"},
    {158, "Sector not found"},
    {159, "Printer out of paper"},
    {160, "Device write fault"},
    {161, "Device read fault"},
    {162, "Hardware failure"},
    {200, "Division by zero"},
    {201, "Range check"},
    {202, "Stack overflow"},
    {203, "Heap overflow (Not enough memory to run)"},
    {204, "Bad pointer operation"},
    {205, "Floating point overflow"},
    {206, "Floating point underflow"},
    {207, "Bad floating point operation"},
};

}  // namespace

// Linear search, first match wins. The returned view points at a string literal, so it stays valid
// for the whole run and a caller may keep it.
std::string_view fault_description(uint8_t fault) {
    for (const FaultWords& w : FAULT_WORDS) {
        if (w.fault == fault) return w.words;
    }
    return "Unkown.";
}

platform::Text fault_line(uint8_t fault) {
    platform::Text t("  ");
    t += fault_class(fault);
    t += ": ";
    t += fault_description(fault);
    return t;
}

void describe_fault(Door& door, uint8_t fault) {
    output_line(door, fault_line(fault).view());
}

void show_fault_report(Door& door) {
    platform::Rtl& rtl = door.rtl;
    // Only the low byte counts as the fault number: an exit code of 0x01C8 gives 0xC8, which is
    // 200.
    const auto fault = static_cast<uint8_t>(rtl.exit_code & 0xFF);
    const std::string_view path = rtl.program_path.view();
    set_color(door, 7, 0);
    clear_screen(door);
    output_newline(door);
    output_line(door, "  Vorlix has intercepted a run-time error!");
    output_newline(door);
    output_line(door, "  Exception: Your computer has attempted to execute an invalid");
    output_line(door, "  instruction due to an error in one of your programs,");
    // The temporary Text lives until the end of this statement, so its view is good for the call
    // but must not be stored.
    output_line(door, (Text("  namely: ") + path).view());
    output_newline(door);
    output_line(door, "  This is NOT a Vorlix error, but Vorlix is reporting the error so");
    output_line(door, "  you will know what program caused the error and so you can take");
    output_line(door, "  appropriate steps to prevent this same error from occuring again.");
    output_newline(door);
    output_line(door, "  Please write down the information below and contact the publisher");
    output_line(door, (Text("  of ") + path + " so they may correct the problem. ").view());
    output_line(door, "  It might also be a good idea to write down WHEN this error occures,");
    output_line(door, "  it may be valuable information for the programmer.");
    output_newline(door);
    const std::string RULE = "\xC4";
    std::string top = "  ";
    // Seven line characters, the 21-character label and 37 more make 65, the width of the bottom
    // rule, so a longer label needs a smaller count.
    for (int i = 0; i < 7; ++i) top += RULE;
    top += "[ ERROR INFORMATION ]";
    for (int i = 0; i < 37; ++i) top += RULE;
    output_line(door, top);
    describe_fault(door, fault);
    std::string bottom = "  ";
    for (int i = 0; i < 65; ++i) bottom += RULE;
    output_line(door, bottom);
    output_newline(door);
    rtl.exit_code = 0;
    rtl.error_addr = false;
}

}  // namespace runtime
