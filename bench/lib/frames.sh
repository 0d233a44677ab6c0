# Request bodies for h2load: one gRPC length-prefixed frame (flag 0, 4-byte big-endian length)
# around a protobuf message written field by field.

# grpc_frame OUT FIELD_SPEC...: a spec is s:NUMBER:TEXT (string field) or v:NUMBER:VALUE (varint).
grpc_frame() {
    local out=$1
    shift
    perl -e '
        sub varint { my $v = shift; my $o = ""; while ($v >= 0x80) { $o .= chr(($v & 0x7f) | 0x80); $v >>= 7 } $o . chr($v) }
        my $m = "";
        for my $spec (@ARGV) {
            my ($kind, $field, $value) = split /:/, $spec, 3;
            if ($kind eq "s") { $m .= varint($field << 3 | 2) . varint(length $value) . $value }
            else { $m .= varint($field << 3) . varint($value) }
        }
        print pack("CN", 0, length $m), $m;' "$@" > "$out"
}

get_frame() { grpc_frame "$1" "s:1:$2"; }         # ClientRequest.client_ip
top_frame() { grpc_frame "$1" "v:1:$2"; }         # TopRequest.max_results
over_frame() { grpc_frame "$1" "v:1:$2"; }        # OverRequest.over
blocks_frame() { grpc_frame "$1" "v:17:$2"; }     # BlockRequest.hours_back, empty type_filter
