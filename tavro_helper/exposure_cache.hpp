// What a single shot last set the camera to, as the host wrote it, so that a
// setting equal to the last one is not sent again: a repeated shot costs one
// release command. Any exposure the service cannot vouch for (a refused
// release, a press, a new connection) empties it.
#pragma once

#include <optional>

#include "commands.hpp"
#include "tavro/json.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {

class ExposureCache {
 public:
  // The settings of a shot to send: those given that differ from the cache.
  struct Changes {
    std::optional<Value> iso;
    std::optional<Value> aperture;
    std::optional<Value> shutter;
    std::optional<double> denominator;  // the shutter's, when one is sent
    bool any() const { return iso || aperture || shutter; }
  };

  // Converts the members of `e` that are to be sent; throws
  // std::invalid_argument as the request's fields do, the shutter first,
  // then the ISO, then the aperture.
  Changes changes(const ExposureRequest& e) const;
  // The camera now holds `e`'s settings. A shot without an aperture forgets
  // the cached one: the camera may have moved it (a lens without contacts).
  void remember(const ExposureRequest& e);
  void forget();
  // The shutter denominator last asked for.
  std::optional<double> shutter() const { return shutter_; }
  // `c` was sent, and the camera accepted all of it or not.
  void sent(const Changes& c, bool accepted);
  // How long the camera exposes, in seconds, as far as it has said: the
  // shutter speed it last accepted. Absent when it is not known: none was
  // accepted since the cache was emptied, or the last one sent was refused
  // (a body in aperture priority exposes by its own reading).
  std::optional<double> exposure_s() const { return exposure_s_; }

 private:
  std::optional<json::Value> iso_;
  std::optional<json::Value> aperture_;
  std::optional<double> shutter_;
  std::optional<double> exposure_s_;
};

}  // namespace tavro::helper
