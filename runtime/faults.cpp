#include "runtime/faults.hpp"

#include "runtime/output.hpp"

namespace runtime {

std::string_view fault_class(uint8_t fault) {
    if (fault >= 1 && fault <= 99) return "DOS ERROR";
    if (fault >= 100 && fault <= 149) return "I/O ERROR";
    if (fault >= 150 && fault <= 199) return "CRITICAL ERROR";
    if (fault >= 200 && fault <= 249) return "FATAL ERROR";
    return "UNKNOWN ERROR";
}

std::string_view fault_description(uint8_t fault) {
    switch (fault) {
        case 2: return "File not found";
        case 3: return "Path not found";
        case 4: return "Too many open files";
        case 5: return "File access denied";
        case 6: return "Bad file handle";
        case 12: return "Bad file access code";
        case 15: return "Bad drive number";
        case 16: return "Can't remove current dir";
        case 17: return "Can't rename across drives";
        case 100: return "Disk read error, read past eof on Typed File";
        case 101: return "Disk write error";
        case 102: return "File not assigned";
        case 103: return "File not open";
        case 104: return "File not open for input";
        case 105: return "File not open for output";
        case 106: return "Bad numeric format";
        case 150: return "Disk is write-protected";
        case 151: return "Unknown diskette unit";
        case 152: return "Drive not ready";
        case 153: return "Unknown command";
        case 154: return "CRC error in data";
        case 155: return "Bad drive request structure length";
        case 156: return "Disk seek error";
        case 157: return "Unknown diskette type";
        case 158: return "Sector not found";
        case 159: return "Printer out of paper";
        case 160: return "Device write fault";
        case 161: return "Device read fault";
        case 162: return "Hardware failure";
        case 200: return "Division by zero";
        case 201: return "Range check";
        case 202: return "Stack overflow";
        case 203: return "Heap overflow (Not enough memory to run)";
        case 204: return "Bad pointer operation";
        case 205: return "Floating point overflow";
        case 206: return "Floating point underflow";
        case 207: return "Bad floating point operation";
        default: return "Unkown.";
    }
}

platform::Text fault_line(uint8_t fault) {
    platform::Text t("  ");
    t += fault_class(fault);
    t += ": ";
    t += fault_description(fault);
    return t;
}

void describe_fault(Door& door, uint8_t fault) { output_line(door, fault_line(fault).view()); }

void show_fault_report(Door& door) {
    platform::Rtl& rtl = door.rtl;
    const auto fault = static_cast<uint8_t>(rtl.exit_code & 0xFF);
    const std::string_view path = rtl.program_path.view();
    set_color(door, 7, 0);
    clear_screen(door);
    output_newline(door);
    output_line(door, "  Vorlix has intercepted a run-time error!");
    output_newline(door);
    output_line(door, "  Exception: Your computer has attempted to execute an invalid");
    output_line(door, "  instruction due to an error in one of your programs,");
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
