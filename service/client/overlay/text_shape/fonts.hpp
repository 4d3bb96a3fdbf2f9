// The timed-text fonts: the built-in table of families and weights, the font
// cache in the user's cache folder and the font store it is filled from.
//
//   font cache  <user cache folder>/<application identifier>/fonts/<LocalFileName>
//   font store  GET <store address>/fonts/<LocalFileName>
//
// The store's address is a setting: the environment variable "fontStoreURL"
// of the service's process when it is set and not empty, else the build's
// VELLMARK_FONT_STORE_URL. A font is fetched once per machine; only complete
// files that FreeType can read ever carry a font's name in the cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/common/error.hpp"

namespace vellmark::textshape {

// One row of the font table.
struct Font {
  std::string FontFamily;
  int64_t FontWeight = 0;
  std::string LocalFileName;  // name in the font store and in the font cache
};

// The built-in font table: 30 rows, one per family and weight.
extern const std::vector<Font> fonts;

// Name of the setting that holds the font store's base address.
inline constexpr std::string_view kFontStoreURL = "fontStoreURL";

// The font store's base address (see above).
std::string FontStoreURL();

// The application identifier that names the cache folder (a build setting).
std::string AppIdentifier();

// The font cache folder: <cacheDir>/<identifier>/fonts.
std::string FontsDir(const std::string& cacheDir);

// Where getLocalFontPath looks and fetches.
struct FontSource {
  std::string cacheDir;  // the user's cache folder
  std::string storeURL;  // the font store's base address
};

// The source of a running service: env::UserCacheDir() and FontStoreURL().
// Fails with "error fetching the user config directory: %w".
common::Result<FontSource> DefaultFontSource();

// The row of `table` with exactly this family and weight, or nullptr.
const Font* FindFont(const std::vector<Font>& table, std::string_view family, int64_t weight);

// The path of the font file for (family, weight) in the font cache; on
// return the file exists (fetched from the store when it was missing).
// Failures: "error fetching the user config directory: %w", "error creating
// fonts directory: %w", "font not found", "error downloading font: %w".
common::Result<std::string> getLocalFontPath(const std::vector<Font>& table, std::string_view family,
                                             int64_t weight);
common::Result<std::string> getLocalFontPath(const FontSource& source, const std::vector<Font>& table,
                                             std::string_view family, int64_t weight);

// Fetches <storeURL>/fonts/<fileName> into destPath: a plain GET (http or
// https only, no redirects) with a connect time-out and a low-speed limit,
// written into a new temporary file beside destPath that is renamed onto it
// once the whole body is in and FreeType reads it as a font. Failures:
// "error downloading font from URL: %w" (no answer), "failed to download
// font, status code: %d", "error creating font file: %w", "error saving
// downloaded font: %w". A failure leaves nothing under destPath that was not
// there before, and no temporary file.
common::Status downloadFont(const std::string& storeURL, const std::string& fileName, const std::string& destPath);
// The same from the configured store.
common::Status downloadFont(const std::string& fileName, const std::string& destPath);

}  // namespace vellmark::textshape
