// decrypt's tables: block devices, whose data is a file's, and one disk
// however it is named.
#include "fixture.h"

using namespace decrypt_tests;

namespace {

// Each row prints as its name, where gtest shows it and in the checks' names.
using testing_support::operator<<;

// A block device holds data like a file: given as input and output, by one
// name or by two nodes of the same disk, it would be XORed in place. A loop
// device and the image behind it are one disk too, either way round. A
// character node of the disk's numbers is another device, not the disk.
// The sync of a block device is judged as a file's.
struct block_case {
    const char *name;
    // The input and output, given the loop device, its image and the
    // directory the run starts in; then what the run must say.
    std::function<void(const std::string &loop, const std::string &image, const std::string &work,
                       std::string &in, std::string &out, run_options &options)>
        arrange;
    std::vector<std::string> said;
};

class block_device : public decrypt_test, public ::testing::WithParamInterface<block_case> {};

// A second loop device over the row's image, at a byte offset, detached at
// the row's end; its path, or empty when none can be had.
std::vector<std::string> further_loops;
std::string second_loop(const std::string &image, const std::string &options)
{
    FILE *p =
        popen(("losetup --find --show " + options + " " + image + " 2> /dev/null").c_str(), "r");
    char line[256] = {};
    if (p == nullptr)
        return "";
    const bool read = fgets(line, sizeof line, p) != nullptr;
    if (pclose(p) != 0 || !read)
        return "";
    std::string loop = line;
    loop.erase(loop.find_last_not_of('\n') + 1);
    further_loops.push_back(loop);
    return loop;
}
void detach_further_loops()
{
    for (const std::string &loop : further_loops)
        std::system(("losetup -d " + loop).c_str());
    further_loops.clear();
}

const block_case block_cases[] = {
    {"one_name_twice", [](auto &, auto &, auto &, auto &, auto &, auto &) {}, SAME_FILE},
    {"two_nodes_of_one_disk",
     [](const std::string &loop, auto &, const std::string &work, auto &, std::string &out,
        auto &) {
         struct stat disk;
         ASSERT_EQ(stat(loop.c_str(), &disk), 0);
         out = work + "/disk";
         ASSERT_EQ(mknod(out.c_str(), S_IFBLK | 0600, disk.st_rdev), 0);
     },
     SAME_FILE},
    // The second shows the image's second half, which the first shows too.
    {"two_loop_devices_over_overlapping_ranges_of_one_image",
     [](auto &, const std::string &image, auto &, auto &, std::string &out, auto &) {
         out = second_loop(image, "--offset 32768");
         ASSERT_FALSE(out.empty()) << "no second loop device to be had";
     },
     SAME_FILE},
    // A loop device over the row's loop device shows the image through it,
    // either way round, with the image or the loop under it, and at an
    // offset still overlaps it.
    {"loop_over_its_loop_as_the_input_of_the_loop",
     [](const std::string &loop, auto &, auto &, std::string &in, auto &, auto &) {
         in = second_loop(loop, "");
         ASSERT_FALSE(in.empty()) << "no second loop device to be had";
     },
     SAME_FILE},
    {"loop_over_its_loop_as_the_output_of_the_image",
     [](const std::string &loop, const std::string &image, auto &, std::string &in,
        std::string &out, auto &) {
         in = image;
         out = second_loop(loop, "");
         ASSERT_FALSE(out.empty()) << "no second loop device to be had";
     },
     SAME_FILE},
    {"loop_over_its_loop_as_the_input_of_the_image",
     [](const std::string &loop, const std::string &image, auto &, std::string &in,
        std::string &out, auto &) {
         in = second_loop(loop, "");
         out = image;
         ASSERT_FALSE(in.empty()) << "no second loop device to be had";
     },
     SAME_FILE},
    {"loop_at_an_offset_over_its_loop_as_the_output",
     [](const std::string &loop, auto &, auto &, auto &, std::string &out, auto &) {
         out = second_loop(loop, "--offset 4096");
         ASSERT_FALSE(out.empty()) << "no second loop device to be had";
     },
     SAME_FILE},
    {"loop_device_as_the_output_of_its_image",
     [](auto &, const std::string &image, auto &, std::string &in, auto &, auto &) { in = image; },
     SAME_FILE},
    {"loop_device_as_the_input_of_its_image",
     [](auto &, const std::string &image, auto &, auto &, std::string &out, auto &) {
         out = image;
     },
     SAME_FILE},
    // The character node is never opened: its open is answered EACCES, so
    // that nothing reaches the device those numbers name on this machine.
    {"character_node_of_the_disks_numbers_is_another_device",
     [](const std::string &loop, auto &, const std::string &work, auto &, std::string &out,
        run_options &options) {
         struct stat disk;
         ASSERT_EQ(stat(loop.c_str(), &disk), 0);
         out = "character";
         ASSERT_EQ(mknod((work + "/" + out).c_str(), S_IFCHR | 0600, disk.st_rdev), 0);
         options.supervised_calls = path_open_calls();
         options.on_call = [](stopped_call &call) {
             std::string path;
             if (opened_path(call, path) && path == "character")
                 call.fail(EACCES);
         };
     },
     OUTPUT_NOT_OPENED},
    {"output_sync_says_erofs",
     [](auto &, auto &, const std::string &work, std::string &in, auto &, run_options &options) {
         in = "in";
         write_file(work + "/in", random_bytes(3000, 53));
         options.supervised_calls = {__NR_fsync};
         options.on_call = [](stopped_call &call) {
             struct stat synced;
             if (stat(call.descriptor_path(0).c_str(), &synced) == 0 && S_ISBLK(synced.st_mode))
                 call.fail(EROFS);
         };
     },
     WRITE_ERROR},
};

TEST_P(block_device, holds_data_as_a_file_does)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a loop device takes root";
    }
    const std::string image = dir / "disk.img";
    const std::string content = random_bytes(64 * 1024, 47);
    write_file(image, content);
    std::string loop;
    {
        FILE *p = popen(("losetup --find --show " + image + " 2> /dev/null").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[256] = {};
        if (fgets(line, sizeof line, p) != nullptr)
            loop = line;
        if (pclose(p) != 0 || loop.empty()) {
            GTEST_SKIP() << "no loop device to be had here (losetup)";
        }
        loop.erase(loop.find_last_not_of('\n') + 1);
    }
    std::string in = loop;
    std::string out = loop;
    run_options options;
    GetParam().arrange(loop, image, work, in, out, options);

    const run_result r = run({in, out}, options);
    std::system(("losetup -d " + loop).c_str());
    detach_further_loops();

    EXPECT_EQ(lines_of(r.out), echo(in, out) + GetParam().said + FAILED);
    EXPECT_EQ(r.exit_status, 1);
    if (GetParam().said != WRITE_ERROR) {
        EXPECT_TRUE(same_bytes(read_file(image), content)) << "the disk was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, block_device, ::testing::ValuesIn(block_cases), row_name());

// Loop devices that share no byte are two disks: over ranges of one image
// that are apart, over two images of one file system, or a loop over a
// loop apart from a range beside it. The run writes the second from the
// first.
struct apart_case {
    const char *name;
    // The two loop devices over the images, or empty where none is had.
    std::function<void(const std::string &image, const std::string &other, std::string &first,
                       std::string &second)>
        arrange;
    // The input's bytes within the images, and where the output lands.
    size_t from;
    size_t into;
    bool into_other;
};

class apart_loops : public decrypt_test, public ::testing::WithParamInterface<apart_case> {};

const apart_case apart_cases[] = {
    {"apart_ranges_of_one_image",
     [](const std::string &image, auto &, std::string &first, std::string &second) {
         first = second_loop(image, "--sizelimit 32768");
         second = second_loop(image, "--offset 32768");
     },
     0, 32768, false},
    {"two_images_on_one_file_system",
     [](const std::string &image, const std::string &other, std::string &first,
        std::string &second) {
         first = second_loop(image, "--sizelimit 32768");
         second = second_loop(other, "");
     },
     0, 0, true},
    {"a_loop_over_a_loop_apart_from_the_range_beside_it",
     [](const std::string &image, auto &, std::string &first, std::string &second) {
         const std::string under = second_loop(image, "--offset 32768");
         first = second_loop(image, "--sizelimit 32768");
         second = under.empty() ? "" : second_loop(under, "");
     },
     0, 32768, false},
};

TEST_P(apart_loops, are_two_disks)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a loop device takes root";
    }
    const std::string image = dir / "disk.img";
    const std::string other = dir / "other.img";
    const std::string content = random_bytes(64 * 1024, 48);
    const std::string other_content = random_bytes(32 * 1024, 49);
    write_file(image, content);
    write_file(other, other_content);
    std::string first;
    std::string second;
    GetParam().arrange(image, other, first, second);
    if (first.empty() || second.empty()) {
        detach_further_loops();
        GTEST_SKIP() << "no loop devices to be had here (losetup)";
    }

    const run_result r = run({first, second});
    detach_further_loops();

    EXPECT_EQ(lines_of(r.out), echo(first, second) + END);
    EXPECT_EQ(r.exit_status, 0);
    std::string expected = GetParam().into_other ? other_content : content;
    const std::string written = reference_xor(content.substr(GetParam().from, 32768));
    expected.replace(GetParam().into, written.size(), written);
    EXPECT_TRUE(same_bytes(read_file(GetParam().into_other ? other : image), expected));
    if (GetParam().into_other) {
        EXPECT_TRUE(same_bytes(read_file(image), content)) << "the input's image was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(cases, apart_loops, ::testing::ValuesIn(apart_cases), row_name());

} // namespace
