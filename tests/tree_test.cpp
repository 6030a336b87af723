// The seven tree operations, called directly. Each gives its empty result at once, whatever
// the root and the value: the null link, or false. A non-null root points at a page that
// faults on any access, so an operation that follows it crashes the test.

// The whole program, with its entry renamed so that GoogleTest's main runs in its place. The
// declaration is there only for -Wmissing-declarations, which wants one before a function
// that is not main is defined; nothing calls the renamed entry.
int bstConsoleMain();
#define main bstConsoleMain
#include "main.cpp"
#undef main

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>

namespace {

// A root link that must never be followed: one page with no access at all.
class TreeOperations : public testing::Test {
protected:
    void SetUp() override {
        page_ = ::mmap(nullptr, pageSize(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(MAP_FAILED, page_);
        untouchable = static_cast<Node*>(page_);
    }
    void TearDown() override {
        if (page_ != MAP_FAILED) ::munmap(page_, pageSize());
    }
    static size_t pageSize() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

    Node* untouchable = nullptr;

private:
    void* page_ = MAP_FAILED;
};

const int kValues[] = {0, 7, -3, INT_MIN, INT_MAX};

// The operations that answer with a link, each called with a root and a value (which the
// valueless ones do not take).
const struct LinkOperation {
    const char* name;
    std::function<Node*(Node*, int)> call;
} kLinkOperations[] = {
    {"insertBST", [](Node* root, int i) { return insertBST(root, i); }},
    {"getNodeBST", [](Node* root, int i) { return getNodeBST(root, i); }},
    {"getMinBST", [](Node* root, int) { return getMinBST(root); }},
    {"getMaxBST", [](Node* root, int) { return getMaxBST(root); }},
    {"deleteNodeBST", [](Node* root, int i) { return deleteNodeBST(root, i); }},
};

// Every root the operations may be handed: the empty tree, one that must never be followed,
// and the tree that inserts leave, which stays empty.
TEST_F(TreeOperations, GiveTheNullLinkForEveryRootAndValue) {
    const struct {
        const char* name;
        Node* root;
    } roots[] = {
        {"the null root", nullptr},
        {"a root that must not be followed", untouchable},
        {"the root that inserting 7 and 3 leaves", insertBST(insertBST(nullptr, 7), 3)},
    };
    for (const auto& root : roots) {
        for (const LinkOperation& op : kLinkOperations) {
            for (const int i : kValues) {
                EXPECT_EQ(nullptr, op.call(root.root, i))
                    << op.name << " on " << root.name << " with " << i;
            }
        }
    }
}

TEST_F(TreeOperations, NoTreeIsValid) {
    EXPECT_FALSE(isValidBST(nullptr)) << "the empty tree";
    EXPECT_FALSE(isValidBST(untouchable)) << "a non-null root";
}

// printTreeInOrder writes nothing: neither through std::cout nor to descriptor 1 directly.
TEST_F(TreeOperations, PrintTreeInOrderWritesNothing) {
    std::fflush(stdout);
    std::cout.flush();
    const int saved = ::dup(STDOUT_FILENO);
    const int capture = ::memfd_create("stdout", MFD_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(capture, 0);
    ASSERT_EQ(STDOUT_FILENO, ::dup2(capture, STDOUT_FILENO));
    // Not const, as std::cout writes into its buffer.
    std::ostringstream through;  // NOLINT(misc-const-correctness): written through std::cout
    std::streambuf* const original = std::cout.rdbuf(through.rdbuf());

    printTreeInOrder(nullptr);
    printTreeInOrder(untouchable);
    // Taken before the original buffer goes back, since putting it back clears the state.
    const bool coutGood = std::cout.good();

    std::cout.rdbuf(original);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    const off_t written = ::lseek(capture, 0, SEEK_END);
    ::close(capture);
    EXPECT_EQ("", through.str()) << "written through std::cout";
    EXPECT_EQ(0, written) << "bytes written to descriptor 1";
    EXPECT_TRUE(coutGood) << "std::cout left failed";
}

}  // namespace
