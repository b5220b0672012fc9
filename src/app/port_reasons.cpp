#include "app/port_reasons.hpp"

#include "comm/comm.hpp"
#include "comm/comm_errors.hpp"
#include "dialogue/script.hpp"
#include "netport/messages.hpp"
#include "platform/outside_text.hpp"

namespace nivra {

std::string PortLabel(const std::string& name, const std::string& device) {
  // Both names may be typed by anyone: escaped, so that they cannot forge a line.
  const std::string shown = platform::EscapeText(name);
  return device.empty() || device == name ? shown
                                          : shown + " (" + platform::EscapeText(device) + ")";
}

std::vector<std::string> ComErrorReasons(std::exception_ptr error, const std::string& label) {
  try {
    std::rethrow_exception(error);
  } catch (const ECommOpenError& e) {
    if (e.ErrorCode == -1) {
      return {label + " could not be opened: " + netport::PortOpenErrorReason(e.SystemError)};
    }
    if (e.ErrorCode == kOpenSettingRefused) {
      return {e.what(),
              "the port opened but refused a line setting (named above): check bps= "
              "in [RS232C] and that the device is a serial port"};
    }
    return {e.what(),
            "the system gave the port no event to wait on: the system may be out of "
            "resources; try again"};
  } catch (const ECommReadWriteError& e) {
    if ((static_cast<std::uint32_t>(e.ErrorCode) & platform::CE_TXFULL) != 0) {
      return {e.what(), "a write failed: the device took no byte for " +
                            std::to_string(kWriteRoomTimeout.count() / 1000) +
                            " s (its output queue stayed full): is it on and reading, with no "
                            "handshaking that holds the line off?"};
    }
    if (e.SystemError != 0) {
      return {e.what(), "a write failed: " + netport::PortOpenErrorReason(e.SystemError)};
    }
    return {e.what(), "a write failed with line errors " + std::to_string(e.ErrorCode) +
                          ": check the cable and the line settings"};
  } catch (const ECommError& e) {
    const std::string text = e.what();
    if (text == kCommTooLongMessage) {
      return {text,
              "a line to send is longer than the port's output queue (4096 bytes with "
              "its CR): split it"};
    }
    if (text == kCommNotStartedMessage) return {text, "the port was not open"};
    return {text};
  } catch (const std::exception& e) {
    return {e.what()};
  } catch (...) {
  }
  return {"unknown error"};
}

std::string ReceiveErrorReason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ECommReadWriteError& e) {
    if (e.SystemError != 0) {
      return "a read from the port failed: " + netport::PortOpenErrorReason(e.SystemError);
    }
    return "a read from the port failed with line errors " + std::to_string(e.ErrorCode) +
           ": check the cable and the line settings";
  } catch (const ECommError& e) {
    const std::vector<std::string> reasons = ComErrorReasons(std::current_exception(), "");
    return reasons.size() > 1 ? reasons.back() : std::string();
  } catch (...) {
  }
  return {};
}

std::string StartupErrorReason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const dialogue::ScriptFileError& e) {
    return e.Reason();
  } catch (...) {
  }
  return {};
}

}  // namespace nivra
