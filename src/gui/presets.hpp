// The viewer's deck presets: the entries of the control panel's deck list, each
// naming a legacy JSON configuration under data/, plus a file of the user's own.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarvosk::gui {

struct Preset {
    enum class Kind {
        None,                     // "-- Select preset --"
        ZPinch,                   // "Z-Pinch"
        SausageWeak,              // "Sausage (weak)"
        SausageStrong,            // "Sausage (strong)"
        KinkWeak,                 // "Kink (weak)"
        KinkStrong,               // "Kink (strong)"
        MixedInstabilities,       // "Mixed instabilities"
        CorvaneWires,             // "CORVANE Wires"
        CorvaneStagnationMild,    // "CORVANE Stagnation (mild)"
        CorvaneStagnationStrong,  // "CORVANE Stagnation (strong)"
        CorvaneStagnation3MeV,    // "CORVANE Stagnation (3 MeV)"
        CorvaneParallelBeam,      // "CORVANE Parallel Beam"
        CustomFile,               // "Custom file": carries the path the user chose
    };

    Kind kind = Kind::None;
    std::string custom_path;  // the path text of a CustomFile entry; empty otherwise

    static Preset custom(std::string path) { return Preset{Kind::CustomFile, std::move(path)}; }

    // Position in the list (0 .. 12).
    int index() const { return static_cast<int>(kind); }
    // The text the control panel shows for the entry.
    std::string_view label() const;
    // The configuration file of the entry: none for "-- Select preset --", the
    // carried path for a custom file.
    std::optional<std::string> config_path() const;

    bool operator==(const Preset&) const = default;
};

// Every kind in list order.
inline constexpr std::array<Preset::Kind, 13> kPresetKinds = {
    Preset::Kind::None,
    Preset::Kind::ZPinch,
    Preset::Kind::SausageWeak,
    Preset::Kind::SausageStrong,
    Preset::Kind::KinkWeak,
    Preset::Kind::KinkStrong,
    Preset::Kind::MixedInstabilities,
    Preset::Kind::CorvaneWires,
    Preset::Kind::CorvaneStagnationMild,
    Preset::Kind::CorvaneStagnationStrong,
    Preset::Kind::CorvaneStagnation3MeV,
    Preset::Kind::CorvaneParallelBeam,
    Preset::Kind::CustomFile,
};

}  // namespace tarvosk::gui
