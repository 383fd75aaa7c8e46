/*
 * Declares a constant table with one command, send_file, in task mode.
 */
namespace app::rich {

constexpr Declared kCommands[] = {
    declare<commands::send_file>("send_file", Mode::task),
};

}  // namespace app::rich
