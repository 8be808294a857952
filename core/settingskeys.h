#pragma once
// The keys of the settings store, in one place, and the values the option keys take.

namespace lq::settings::key {

inline constexpr char Size[] = "Size";           // "1" keep each picture's size, "3" resize
inline constexpr char Insertion[] = "Insertion"; // "1" new document, "3" existing file
inline constexpr char WidthPercent[] = "Text3";
inline constexpr char HeightPercent[] = "Text4";
inline constexpr char TargetPath[] = "Text5";
inline constexpr char Extension[] = "Extension";
inline constexpr char LastFolder[] = "LastFolder";
inline constexpr char Snapshot[] = "Snapshot"; // the sample list, scrambled

} // namespace lq::settings::key
