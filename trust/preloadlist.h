// The pre-load list (update1.pre), served beside update1.htm in the days before a
// version is released: the files that version brings, already uploaded under their
// new names, with their sizes and SHA-256 and what each archive installs, the
// version they bring, and a serial and an expiry of its own, signed as update1.sig
// is (a root, or a release key with its certificate line):
//
//     orv-preload-list 1
//     serial 3
//     expires 2027-01-16T00:00:00Z
//     version 10096
//     certificate 2 3b6a... 9f1c... 2027-12-18T00:00:00Z 77d0...
//     file data_ui_citadel2.zip 70234112 3b1f...
//     entry data_ui_citadel2.zip data/ui/citadel.bmp 1048630 77aa...
//     file sound_bells2.txt 12 e3b0...
//     signature ed25519 1d9f...
//
// The form is the signed list's (signedlist.h) but for its first and fourth lines;
// `manifest`, `manifest-base64`, `delta` and `mirror-url` lines belong to the set's
// list and are refused here, lines of keywords this reader does not know are kept
// aside. Launchers that know it fetch the files into their kept parts; on release
// day update1.sig lists them and they are taken from there. Old launchers never ask
// for it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "trust/signedlist.h"

namespace trust {

constexpr char kPreloadListName[] = "update1.pre";
constexpr std::string_view kPreloadListHeader = "orv-preload-list 1";
// The highest version it may name: Config.bin keeps versions in 16 bits.
constexpr uint64_t kMaxPreloadVersion = 32767;

struct PreloadList {
    // As the coming manifest writes its newest version (a launcher applies its x10
    // rule when it compares).
    int version = 0;
    // Its serial, expiry, certificate, files and signature; no manifest, deltas or
    // mirrors.
    SignedList list;
};

// Strict, as ParseSignedList: every refusal names the line. The form only: the
// signer and the expiry are checked as a signed list's are (listcheck.h).
platform::Expected<PreloadList> ParsePreloadList(std::string_view bytes);

}  // namespace trust
