// The pieces of a console transcript, so that an expected output reads like the
// conversation it checks: pass(valPrompt + notFound("7")) + quit.
#pragma once

#include <string>

namespace bst_test {

// The menu prompt before every command (97 bytes, no line end).
inline const std::string prompt =
    "What would you like to do? (p)rint, (i)nsert, (f)ind, (d)elete, (m)in, (M)ax, (t)estMe, "
    "(q)uit : ";
// The prompt before a value (no line end).
inline const std::string valPrompt = "val? ";
// The listing of the empty tree, after every command.
inline const std::string treeLine = "printTreeInOrder(): EMPTY \n";
inline const std::string goodbye = "Goodbye!\n";

inline const std::string minReply = "Min node is 0\n";
inline const std::string maxReply = "MAX node is 0\n";
inline const std::string testMeReply = "Have you uncommented your testMe() code?\n";
inline const std::string badValue =
    "Sorry - I need an integer from -2147483648 to 2147483647, please try again\n";

// The fixed parts of the replies that echo a value or a byte.
inline const std::string notFoundLabel = "I could not find ";
inline const std::string deletedLabel = "DELETED!";
inline const std::string emptyTreeNote = "(tree is empty)";
inline const std::string unknownLabel = "Sorry - I do not understand ";
inline const std::string unknownTail = ", please try again\n";

inline std::string notFound(const std::string& value) { return notFoundLabel + value + "\n"; }
inline std::string deleted(const std::string& value) {
    return deletedLabel + value + emptyTreeNote + "\n";
}
inline std::string unknown(char command) { return unknownLabel + command + unknownTail; }

// One whole pass of the loop: the prompt, what the command wrote, the tree line.
inline std::string pass(const std::string& reply) { return prompt + reply + treeLine; }
// The pass of q and the farewell.
inline const std::string quit = pass("") + goodbye;
// Input that ends where a command or value is due: a line end closes the prompt's line.
inline const std::string inputEnds = "\n" + goodbye;

}  // namespace bst_test
