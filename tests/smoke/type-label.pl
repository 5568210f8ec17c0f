#!/usr/bin/perl
# Writes the input-event records (24 bytes each, as on a 64-bit board) of a barcode
# scanner typing LABEL on a US keyboard and pressing Enter: shift held across each
# shifted character's press and release, a SYN report after every key event.
#
#   type-label.pl 'SN:Q20250101000001' > /dev/input/event2
use strict;
use warnings;

my $label = shift @ARGV;
defined $label or die "usage: type-label.pl LABEL\n";

my %plain;
my %shifted;
my @rows = (
    [2,  '1234567890-=', '!@#$%^&*()_+'],
    [16, 'qwertyuiop',   'QWERTYUIOP'],
    [30, "asdfghjkl;'",  'ASDFGHJKL:"'],
    [44, 'zxcvbnm',      'ZXCVBNM'],
);
for my $row (@rows) {
    my ($first, $lower, $upper) = @$row;
    for my $i (0 .. length($lower) - 1) {
        $plain{substr($lower, $i, 1)} = $first + $i;
        $shifted{substr($upper, $i, 1)} = $first + $i;
    }
}
$plain{'\\'} = 43;
$shifted{'|'} = 43;

use constant { EV_SYN => 0, EV_KEY => 1, KEY_LEFTSHIFT => 42, KEY_ENTER => 28 };

binmode STDOUT;
sub event { print pack('q< q< S< S< l<', 0, 0, @_); }
sub key {
    my ($code, $value) = @_;
    event(EV_KEY, $code, $value);
    event(EV_SYN, 0, 0);
}

for my $ch (split //, $label) {
    if (exists $plain{$ch}) {
        key($plain{$ch}, 1);
        key($plain{$ch}, 0);
    } elsif (exists $shifted{$ch}) {
        key(KEY_LEFTSHIFT, 1);
        key($shifted{$ch}, 1);
        key($shifted{$ch}, 0);
        key(KEY_LEFTSHIFT, 0);
    } else {
        die "type-label.pl: no key for '$ch'\n";
    }
}
key(KEY_ENTER, 1);
key(KEY_ENTER, 0);
