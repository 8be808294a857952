/*
 * Starts the program by passing its arguments to runHost and returning runHost's result as the
 * exit status.
 */
#include "canvas/hostapp.h"

int main(int argc, char **argv)
{
    return lq::canvas::runHost(argc, argv);
}
