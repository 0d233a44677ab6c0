/* Diagnostic preload for the benchmark only: makes every HTTP/2 server session that the process
 * creates keep no closed streams (nghttp2_option_set_no_closed_streams), so that a run with and a
 * run without it show what nghttp2's closed-stream retention costs on long-lived connections. */
#include <nghttp2/nghttp2.h>

int nghttp2_session_server_new(nghttp2_session **session_ptr, const nghttp2_session_callbacks *callbacks,
                               void *user_data) {
    nghttp2_option *option = NULL;
    if (nghttp2_option_new(&option) != 0) {
        return NGHTTP2_ERR_NOMEM;
    }
    nghttp2_option_set_no_closed_streams(option, 1);
    const int result = nghttp2_session_server_new2(session_ptr, callbacks, user_data, option);
    nghttp2_option_del(option);
    return result;
}
