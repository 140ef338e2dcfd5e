/*
 * Runs one check of the weather or calendar service and ends the process with a line of text and
 * an exit status. weather() and calendarLine() only turn an outcome into a SelfCheckLine;
 * runWeather() and runCalendar() add the main loop and finishProcess(), which prints the line and
 * exits. installedWeather() and installedCalendar() supply the services to check. Success is
 * status 0 on standard output. Failures go to standard error: 2 for a missing entitlement, 3 for
 * an empty forecast, 4 for a failed request or no provider, 5 for the calendar.
 */
#include "shell/SelfCheck.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "weather/core/SkyValues.h"
#include "calendar/desktop/CalendarSelfcheck.h"
#include "weather/desktop/OpenMeteoProvider.h"
#include "weather/desktop/SkySettings.h"
#include "platform/Bundle.h"
#include "platform/GLibMainQueue.h"
#include "support/SystemTimeZone.h"

namespace tovren::SelfCheck {
namespace {

// Writes the line and ends the process at once, from whichever thread the
// check finished on.
[[noreturn]] void finishProcess(const SelfCheckLine& line) {
    const std::string text = line.text + "\n";
    const int fd = line.standardError ? STDERR_FILENO : STDOUT_FILENO;
    std::size_t written = 0;
    // write() may take only part of the text, so the loop goes on from what was written. A result
    // of 0 or less ends it, and the process still exits with its status.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // _Exit skips static destructors and exit handlers, which could otherwise run while other
    // threads are still working.
    std::_Exit(line.status);
}

}  // namespace

WeatherPlace fixedPlace(SystemTime now, const std::string& timeZone) {
    return {"Greenwich", std::nullopt,         51.48,   0.0, "Europe/London",
            "typed",     iso8601::format(now), timeZone};
}

void weather(const WeatherSelfcheckService& service, SystemTime now, const std::string& timeZone,
             std::function<void(SelfCheckLine)> finish) {
    if (!service.hasWeatherKit) {
        finish({"WeatherKit entitlement missing", true, 2});
        return;
    }
    std::shared_ptr<WeatherForecastSource> provider =
        service.makeProvider ? std::shared_ptr<WeatherForecastSource>(service.makeProvider())
                             : nullptr;
    if (!provider) {
        finish({"WeatherKit selfcheck failed: no weather provider", true, 4});
        return;
    }
    // The callback holds the provider, which keeps it alive until the answer comes, even after
    // weather() has returned.
    provider->fetch(
        fixedPlace(now, timeZone), now, timeZone,
        [provider, finish = std::move(finish)](WeatherForecastSource::Forecast forecast) {
            // Failure is tested first: a failed request can leave dayCount at 0 too, and would
            // then be told as an empty forecast with status 3 instead of 4.
            if (forecast.failure) {
                finish({"WeatherKit selfcheck failed: " + *forecast.failure, true, 4});
            } else if (forecast.dayCount == 0) {
                finish({"WeatherKit forecast empty", true, 3});
            } else {
                finish({"WeatherKit forecast OK", false, 0});
            }
        });
}

SelfCheckLine calendarLine(const std::optional<std::string>& failure) {
    if (failure) return {"EventKit calendar selfcheck failed: " + *failure, true, 5};
    return {"EventKit calendar selfcheck OK", false, 0};
}

namespace {

// The self-check's view of the Open-Meteo provider.
class OpenMeteoForecastSource final : public WeatherForecastSource {
public:
    explicit OpenMeteoForecastSource(const SkySettings& settings)
        : provider_(OpenMeteoProvider::make(settings)) {}

    void fetch(const WeatherPlace& place, SystemTime now, const std::string& timeZone,
               std::function<void(Forecast)> done) override {
        // A source text that has no matching value falls back to typed below.
        const auto source = skyPlaceSource(place.source);
        const SkyPlace sky{place.name,  place.region,       place.lat,
                           place.lon,   place.timeZone,     source.value_or(SkyPlaceSource::typed),
                           place.setAt, place.setInTimeZone};
        provider_->fetch(sky, now, timeZone, [done](SkyWeatherOutcome outcome) {
            Forecast forecast;
            if (auto* payload = std::get_if<SkyWeatherPayload>(&outcome)) {
                forecast.dayCount = payload->days.size();
            } else {
                try {
                    // The outcome holds either a payload or an exception_ptr, whose message can
                    // only be read by rethrowing it. The second handler takes what is not a
                    // std::exception, so each failure reaches `done` as text.
                    std::rethrow_exception(std::get<std::exception_ptr>(outcome));
                } catch (const std::exception& error) {
                    forecast.failure = error.what();
                } catch (...) {
                    forecast.failure = "unknown error";
                }
            }
            done(forecast);
        });
    }

private:
    std::shared_ptr<OpenMeteoProvider> provider_;
};

}  // namespace

WeatherSelfcheckService installedWeather() {
    const auto bundle = Bundle::main();
    const SkySettings settings = SkySettings::fromBundle(bundle ? bundle->info : BundleInfo());
    WeatherSelfcheckService service;
    service.hasWeatherKit = settings.hasWeatherService();
    // The settings are copied in because the function is called after this one has returned.
    // weather() calls it only when hasWeatherKit is true.
    service.makeProvider = [settings] {
        return std::unique_ptr<WeatherForecastSource>(new OpenMeteoForecastSource(settings));
    };
    return service;
}

CalendarCheck installedCalendar() {
    return [](std::function<void(std::optional<std::string>)> done) {
        tovren::CalendarSelfcheck::run(GLibMainQueue::main(), std::move(done));
    };
}

void runWeather(const WeatherSelfcheckService& service) {
    const SystemTime now = systemNow();
    const std::string zone = systemTimeZoneName();
    // Ends the process on the calling thread, as finishProcess does not return; the thread below
    // starts only when the service is there.
    if (!service.hasWeatherKit) weather(service, now, zone, finishProcess);
    // The request runs off the main thread, which only runs its loop until
    // the answer ends the process.
    std::thread([service, now, zone] { weather(service, now, zone, finishProcess); }).detach();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The loop is entered again should it ever quit, because a [[noreturn]] function must not
    // return.
    for (;;) g_main_loop_run(loop);
}

void runCalendar(const CalendarCheck& check) {
    // The window shows that the check runs; without a display the check runs
    // all the same.
    if (gtk_init_check()) {
        GtkWindow* window = GTK_WINDOW(gtk_window_new());
        GtkWidget* titleBar = gtk_header_bar_new();
        gtk_header_bar_set_show_title_buttons(GTK_HEADER_BAR(titleBar), FALSE);
        gtk_window_set_titlebar(window, titleBar);
        gtk_window_set_title(window, "Tovren Calendar verification");
        gtk_window_set_default_size(window, 320, 80);
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_deletable(window, FALSE);
        gtk_window_present(window);
    }
    // Queued rather than called, so the check starts on the main thread once the loop below runs,
    // with the window already presented.
    GLibMainQueue::main().async([check] {
        check([](std::optional<std::string> failure) { finishProcess(calendarLine(failure)); });
    });
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    for (;;) g_main_loop_run(loop);
}

}  // namespace tovren::SelfCheck
