#pragma once

#include <exception>
#include <string>
#include <vector>

// What standard error says about a failure of the port: the component's own text, where it has
// one, followed by an English line that says what happened and what to do.
namespace nivra {

// How a run names its port in every reason line: "COM1 (/dev/ttyS0)" for a number that maps to
// a device, the name alone when it is the device itself (a path, a URL).
std::string PortLabel(const std::string& name, const std::string& device);

// The lines for a failure that ended the port's part of the run ("Com Open Error"): `error` as
// the component raised it, `label` the port as PortLabel names it.
std::vector<std::string> ComErrorReasons(std::exception_ptr error, const std::string& label);

// The English line that follows the text of a failure the receive handler raised (a read of the
// port that failed, in the component's words); empty for a failure whose text is English.
std::string ReceiveErrorReason(std::exception_ptr error);

// The English line that follows the text of a failure that ended start-up (a script file that
// could not be loaded, in the program's own words); empty for a failure whose text is English.
std::string StartupErrorReason(std::exception_ptr error);

}  // namespace nivra
