// Reading the files of a drop, without GTK.
//
// A drop from a file manager names its files; the program reads the images
// among them to hand them to the page. The names are outside the program's
// control up to the moment of reading: a file may be swapped for a named
// pipe, a link to a device, or keep growing. So every image is read with
// read_regular_file (a regular file only, checked again on the opened
// descriptor, opened non-blocking, bounded while it is read), and a drop
// reads at most kDropMaxImages images of kDropMaxBytes in all; the images
// past these bounds are counted, so that the page can say that they were
// left out. The caller runs this away from the event loop: even a regular
// file can make a read wait (a stalled network or user-space file system).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fw::webview {

// What one drop reads at most. The pages hold the same two numbers for the
// files that the engine's own drop gives them.
inline constexpr std::size_t kDropMaxImages = 50;
inline constexpr std::size_t kDropMaxBytes = std::size_t{128} << 20;

struct DropLimits {
    std::size_t images = kDropMaxImages;
    std::size_t bytes = kDropMaxBytes;
};

// One dropped file: its path, its name as shown and the MIME type that its
// name gives ("image/png"; empty when none).
struct DropEntry {
    std::string path, name, type;
};

struct DroppedFile {
    std::string name, type;
    std::string bytes;  // the content of an image; empty for any other file
};

struct DropContents {
    // The regular files in the order dropped: the images read whole, other
    // files with their name and type only (the pages take images alone; at
    // most `images` of them are listed). A file that is no regular file or
    // cannot be read is not listed.
    std::vector<DroppedFile> files;
    // The images not read because the drop reached one of its bounds.
    std::size_t left_out = 0;
};

DropContents read_drop(const std::vector<DropEntry>& entries, const DropLimits& limits = {});

}  // namespace fw::webview
